#include "monitor/callback_ids.h"

#include <cupti.h>

#include <array>
#include <cstddef>
#include <initializer_list>

namespace kovra::monitor {
namespace {

// One class and the ids in it.
struct Group {
  ApiCallKind kind;
  std::initializer_list<std::uint32_t> ids;
};

template <std::size_t N>
constexpr std::array<ApiCallKind, N> Table(std::initializer_list<Group> groups) {
  std::array<ApiCallKind, N> table{};
  for (const Group& group : groups) {
    for (std::uint32_t id : group.ids) table[id] = group.kind;
  }
  return table;
}

#define RT(name) CUPTI_RUNTIME_TRACE_CBID_##name
#define DRV(name) CUPTI_DRIVER_TRACE_CBID_##name

// Read off cupti_runtime_cbid.h and cupti_driver_cbid.h by name: ids are
// named, never numbered, so an id the toolkit renumbers moves with it and one
// it drops stops the build. An array indexed by id keeps the callback path to
// one load.
constexpr auto kRuntime = Table<CUPTI_RUNTIME_TRACE_CBID_SIZE>({
    {ApiCallKind::kKernelLaunch,
     {RT(cudaLaunch_v3020), RT(cudaLaunchKernel_v7000), RT(cudaLaunch_ptsz_v7000), RT(cudaLaunchKernel_ptsz_v7000),
      RT(cudaLaunchCooperativeKernel_v9000), RT(cudaLaunchCooperativeKernel_ptsz_v9000),
      RT(cudaLaunchCooperativeKernelMultiDevice_v9000), RT(cudaLaunchKernelExC_v11060),
      RT(cudaLaunchKernelExC_ptsz_v11060), RT(__cudaLaunchKernel_v13000), RT(__cudaLaunchKernel_ptsz_v13000)}},
    {ApiCallKind::kGraphLaunch,
     {RT(cudaGraphLaunch_v10000), RT(cudaGraphLaunch_ptsz_v10000)}},
    {ApiCallKind::kCopy,
     {RT(cudaMemcpy_v3020), RT(cudaMemcpy2D_v3020), RT(cudaMemcpyToArray_v3020), RT(cudaMemcpy2DToArray_v3020),
      RT(cudaMemcpyFromArray_v3020), RT(cudaMemcpy2DFromArray_v3020), RT(cudaMemcpyArrayToArray_v3020),
      RT(cudaMemcpy2DArrayToArray_v3020), RT(cudaMemcpyToSymbol_v3020), RT(cudaMemcpyFromSymbol_v3020),
      RT(cudaMemcpyAsync_v3020), RT(cudaMemcpyToArrayAsync_v3020), RT(cudaMemcpyFromArrayAsync_v3020),
      RT(cudaMemcpy2DAsync_v3020), RT(cudaMemcpy2DToArrayAsync_v3020), RT(cudaMemcpy2DFromArrayAsync_v3020),
      RT(cudaMemcpyToSymbolAsync_v3020), RT(cudaMemcpyFromSymbolAsync_v3020), RT(cudaMemcpy3D_v3020),
      RT(cudaMemcpy3DAsync_v3020), RT(cudaMemcpyPeer_v4000), RT(cudaMemcpyPeerAsync_v4000),
      RT(cudaMemcpy3DPeer_v4000), RT(cudaMemcpy3DPeerAsync_v4000), RT(cudaMemcpy_ptds_v7000),
      RT(cudaMemcpy2D_ptds_v7000), RT(cudaMemcpyToArray_ptds_v7000), RT(cudaMemcpy2DToArray_ptds_v7000),
      RT(cudaMemcpyFromArray_ptds_v7000), RT(cudaMemcpy2DFromArray_ptds_v7000),
      RT(cudaMemcpyArrayToArray_ptds_v7000), RT(cudaMemcpy2DArrayToArray_ptds_v7000),
      RT(cudaMemcpyToSymbol_ptds_v7000), RT(cudaMemcpyFromSymbol_ptds_v7000), RT(cudaMemcpyAsync_ptsz_v7000),
      RT(cudaMemcpyToArrayAsync_ptsz_v7000), RT(cudaMemcpyFromArrayAsync_ptsz_v7000),
      RT(cudaMemcpy2DAsync_ptsz_v7000), RT(cudaMemcpy2DToArrayAsync_ptsz_v7000),
      RT(cudaMemcpy2DFromArrayAsync_ptsz_v7000), RT(cudaMemcpyToSymbolAsync_ptsz_v7000),
      RT(cudaMemcpyFromSymbolAsync_ptsz_v7000), RT(cudaMemcpy3D_ptds_v7000), RT(cudaMemcpy3DAsync_ptsz_v7000),
      RT(cudaMemcpy3DPeer_ptds_v7000), RT(cudaMemcpy3DPeerAsync_ptsz_v7000), RT(cudaMemcpyBatchAsync_v12080),
      RT(cudaMemcpyBatchAsync_ptsz_v12080), RT(cudaMemcpy3DBatchAsync_v12080),
      RT(cudaMemcpy3DBatchAsync_ptsz_v12080), RT(cudaMemcpyBatchAsync_v13000),
      RT(cudaMemcpyBatchAsync_ptsz_v13000), RT(cudaMemcpy3DBatchAsync_v13000),
      RT(cudaMemcpy3DBatchAsync_ptsz_v13000)}},
    {ApiCallKind::kSet,
     {RT(cudaMemset_v3020), RT(cudaMemset2D_v3020), RT(cudaMemsetAsync_v3020), RT(cudaMemset2DAsync_v3020),
      RT(cudaMemset3D_v3020), RT(cudaMemset3DAsync_v3020), RT(cudaMemset_ptds_v7000), RT(cudaMemset2D_ptds_v7000),
      RT(cudaMemsetAsync_ptsz_v7000), RT(cudaMemset2DAsync_ptsz_v7000), RT(cudaMemset3D_ptds_v7000),
      RT(cudaMemset3DAsync_ptsz_v7000)}},
    {ApiCallKind::kHostWork,
     {RT(cudaLaunchHostFunc_v10000), RT(cudaLaunchHostFunc_ptsz_v10000)}},
    {ApiCallKind::kGraphBuild,
     {RT(cudaGraphAddMemcpyNode_v10000), RT(cudaGraphMemcpyNodeGetParams_v10000),
      RT(cudaGraphMemcpyNodeSetParams_v10000), RT(cudaGraphAddMemsetNode_v10000),
      RT(cudaGraphMemsetNodeGetParams_v10000), RT(cudaGraphMemsetNodeSetParams_v10000),
      RT(cudaGraphExecMemcpyNodeSetParams_v10020), RT(cudaGraphExecMemsetNodeSetParams_v10020),
      RT(cudaGraphAddMemcpyNodeToSymbol_v11010), RT(cudaGraphAddMemcpyNodeFromSymbol_v11010),
      RT(cudaGraphAddMemcpyNode1D_v11010), RT(cudaGraphMemcpyNodeSetParamsToSymbol_v11010),
      RT(cudaGraphMemcpyNodeSetParamsFromSymbol_v11010), RT(cudaGraphMemcpyNodeSetParams1D_v11010),
      RT(cudaGraphExecMemcpyNodeSetParamsToSymbol_v11010), RT(cudaGraphExecMemcpyNodeSetParamsFromSymbol_v11010),
      RT(cudaGraphExecMemcpyNodeSetParams1D_v11010)}},
});

constexpr auto kDriver = Table<CUPTI_DRIVER_TRACE_CBID_SIZE>({
    {ApiCallKind::kKernelLaunch,
     {DRV(cuLaunch), DRV(cuLaunchGrid), DRV(cuLaunchGridAsync), DRV(cuLaunchKernel), DRV(cuLaunchKernel_ptsz),
      DRV(cuLaunchCooperativeKernel), DRV(cuLaunchCooperativeKernel_ptsz),
      DRV(cuLaunchCooperativeKernelMultiDevice), DRV(cuLaunchKernelEx), DRV(cuLaunchKernelEx_ptsz)}},
    {ApiCallKind::kGraphLaunch,
     {DRV(cuGraphLaunch), DRV(cuGraphLaunch_ptsz)}},
    {ApiCallKind::kCopy,
     {DRV(cuMemcpyHtoD), DRV(cu64MemcpyHtoD), DRV(cuMemcpyDtoH), DRV(cu64MemcpyDtoH), DRV(cuMemcpyDtoD),
      DRV(cu64MemcpyDtoD), DRV(cuMemcpyDtoA), DRV(cu64MemcpyDtoA), DRV(cuMemcpyAtoD), DRV(cu64MemcpyAtoD),
      DRV(cuMemcpyHtoA), DRV(cuMemcpyAtoH), DRV(cuMemcpyAtoA), DRV(cuMemcpy2D), DRV(cuMemcpy2DUnaligned),
      DRV(cuMemcpy3D), DRV(cu64Memcpy3D), DRV(cuMemcpyHtoDAsync), DRV(cu64MemcpyHtoDAsync),
      DRV(cuMemcpyDtoHAsync), DRV(cu64MemcpyDtoHAsync), DRV(cuMemcpyDtoDAsync), DRV(cu64MemcpyDtoDAsync),
      DRV(cuMemcpyHtoAAsync), DRV(cuMemcpyAtoHAsync), DRV(cuMemcpy2DAsync), DRV(cuMemcpy3DAsync),
      DRV(cu64Memcpy3DAsync), DRV(cu64Memcpy2D), DRV(cu64Memcpy2DUnaligned), DRV(cu64Memcpy2DAsync),
      DRV(cuMemcpy_v2), DRV(cuMemcpyHtoD_v2), DRV(cuMemcpyHtoDAsync_v2), DRV(cuMemcpyDtoH_v2),
      DRV(cuMemcpyDtoHAsync_v2), DRV(cuMemcpyDtoD_v2), DRV(cuMemcpyDtoDAsync_v2), DRV(cuMemcpyAtoH_v2),
      DRV(cuMemcpyAtoHAsync_v2), DRV(cuMemcpyAtoD_v2), DRV(cuMemcpyDtoA_v2), DRV(cuMemcpyAtoA_v2),
      DRV(cuMemcpy2D_v2), DRV(cuMemcpy2DUnaligned_v2), DRV(cuMemcpy2DAsync_v2), DRV(cuMemcpy3D_v2),
      DRV(cuMemcpy3DAsync_v2), DRV(cuMemcpyHtoA_v2), DRV(cuMemcpyHtoAAsync_v2), DRV(cuMemcpy), DRV(cuMemcpyAsync),
      DRV(cuMemcpyPeer), DRV(cuMemcpyPeerAsync), DRV(cuMemcpy3DPeer), DRV(cuMemcpy3DPeerAsync),
      DRV(cuMemcpyHtoD_v2_ptds), DRV(cuMemcpyDtoH_v2_ptds), DRV(cuMemcpyDtoD_v2_ptds), DRV(cuMemcpyDtoA_v2_ptds),
      DRV(cuMemcpyAtoD_v2_ptds), DRV(cuMemcpyHtoA_v2_ptds), DRV(cuMemcpyAtoH_v2_ptds), DRV(cuMemcpyAtoA_v2_ptds),
      DRV(cuMemcpy2D_v2_ptds), DRV(cuMemcpy2DUnaligned_v2_ptds), DRV(cuMemcpy3D_v2_ptds), DRV(cuMemcpy_ptds),
      DRV(cuMemcpyPeer_ptds), DRV(cuMemcpy3DPeer_ptds), DRV(cuMemcpyAsync_ptsz), DRV(cuMemcpyHtoAAsync_v2_ptsz),
      DRV(cuMemcpyAtoHAsync_v2_ptsz), DRV(cuMemcpyHtoDAsync_v2_ptsz), DRV(cuMemcpyDtoHAsync_v2_ptsz),
      DRV(cuMemcpyDtoDAsync_v2_ptsz), DRV(cuMemcpy2DAsync_v2_ptsz), DRV(cuMemcpy3DAsync_v2_ptsz),
      DRV(cuMemcpyPeerAsync_ptsz), DRV(cuMemcpy3DPeerAsync_ptsz), DRV(cuMemcpyBatchAsync),
      DRV(cuMemcpyBatchAsync_ptsz), DRV(cuMemcpy3DBatchAsync), DRV(cuMemcpy3DBatchAsync_ptsz),
      DRV(cuMemcpyBatchAsync_v2), DRV(cuMemcpyBatchAsync_v2_ptsz), DRV(cuMemcpy3DBatchAsync_v2),
      DRV(cuMemcpy3DBatchAsync_v2_ptsz)}},
    {ApiCallKind::kSet,
     {DRV(cuMemsetD8), DRV(cu64MemsetD8), DRV(cuMemsetD16), DRV(cu64MemsetD16), DRV(cuMemsetD32), DRV(cu64MemsetD32),
      DRV(cuMemsetD2D8), DRV(cu64MemsetD2D8), DRV(cuMemsetD2D16), DRV(cu64MemsetD2D16), DRV(cuMemsetD2D32),
      DRV(cu64MemsetD2D32), DRV(cuMemsetD8Async), DRV(cu64MemsetD8Async), DRV(cuMemsetD16Async),
      DRV(cu64MemsetD16Async), DRV(cuMemsetD32Async), DRV(cu64MemsetD32Async), DRV(cuMemsetD2D8Async),
      DRV(cu64MemsetD2D8Async), DRV(cuMemsetD2D16Async), DRV(cu64MemsetD2D16Async), DRV(cuMemsetD2D32Async),
      DRV(cu64MemsetD2D32Async), DRV(cuMemsetD8_v2), DRV(cuMemsetD16_v2), DRV(cuMemsetD32_v2),
      DRV(cuMemsetD2D8_v2), DRV(cuMemsetD2D16_v2), DRV(cuMemsetD2D32_v2), DRV(cuMemsetD8_v2_ptds),
      DRV(cuMemsetD16_v2_ptds), DRV(cuMemsetD32_v2_ptds), DRV(cuMemsetD2D8_v2_ptds), DRV(cuMemsetD2D16_v2_ptds),
      DRV(cuMemsetD2D32_v2_ptds), DRV(cuMemsetD8Async_ptsz), DRV(cuMemsetD16Async_ptsz),
      DRV(cuMemsetD32Async_ptsz), DRV(cuMemsetD2D8Async_ptsz), DRV(cuMemsetD2D16Async_ptsz),
      DRV(cuMemsetD2D32Async_ptsz)}},
    {ApiCallKind::kHostWork,
     {DRV(cuLaunchHostFunc), DRV(cuLaunchHostFunc_ptsz)}},
    {ApiCallKind::kGraphBuild,
     {DRV(cuGraphAddMemcpyNode), DRV(cuGraphMemcpyNodeGetParams), DRV(cuGraphAddMemsetNode),
      DRV(cuGraphMemsetNodeGetParams), DRV(cuGraphMemsetNodeSetParams), DRV(cuGraphMemcpyNodeSetParams),
      DRV(cuGraphExecMemcpyNodeSetParams), DRV(cuGraphExecMemsetNodeSetParams)}},
});

#undef RT
#undef DRV

}  // namespace

ApiCallKind ClassifyApiCall(std::uint32_t domain, std::uint32_t callback_id) {
  if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
    return callback_id < kRuntime.size() ? kRuntime[callback_id] : ApiCallKind::kUnclassified;
  }
  if (domain == CUPTI_CB_DOMAIN_DRIVER_API) {
    return callback_id < kDriver.size() ? kDriver[callback_id] : ApiCallKind::kUnclassified;
  }
  return ApiCallKind::kUnclassified;
}

}  // namespace kovra::monitor
