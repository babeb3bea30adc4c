// Names and texts of result codes, as the real libraries return them.
#pragma once

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

namespace kovra::sim {

const char* CuptiResultName(CUptiResult r);  // null for unknown codes
const char* RuntimeErrorName(cudaError_t e);
const char* RuntimeErrorString(cudaError_t e);
const char* DriverErrorName(CUresult r);
const char* DriverErrorString(CUresult r);
cudaError_t ToRuntimeError(CUresult r);

}  // namespace kovra::sim
