// Writes, through the recorder's own line writers, the lines a recording of
// this build cannot hold:
// - one records_lost line per loss cause and one session_summary line that
//   counts every record type and every cause. Some causes follow only from
//   faults a test cannot cause from outside (a full event ring, an unreadable
//   stack, pending launches that expire after half a minute);
// - a system_sample line with a device in it: samples and device readings
//   need a GPU telemetry backend, which this build has none of.
// The schema test validates these lines beside the recordings, so a cause,
// record type or member the writer knows and the schemas do not fails there.
//
//   formatter_lines OUT_FILE
#include <cstdio>
#include <fstream>
#include <string>

#include "logging/logger.h"
#include "logging/losses.h"
#include "logging/record_format.h"

int main(int argc, char** argv) {
  using namespace kovra;
  if (argc != 2) {
    std::fputs("usage: formatter_lines OUT_FILE\n", stderr);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  std::string line;
  const auto write = [&] {
    line += '\n';
    out << line;
    line.clear();
  };
  constexpr std::int64_t kTs = 1'765'800'000'000'000'000;
  constexpr std::uint32_t kPid = 4242;
  const std::string app = "formatter";
  const std::string session = "0f1e2d3c-4b5a-4968-8776-655443322110";

  SystemEvent sample{kPid, app, session, "system", kTs, HostSample{12.5, 2048, 16384}, {}};
  DeviceSample device;
  device.id = 0;
  device.name = "Sim GPU";
  device.uuid = "GPU-00000000-0000-0000-0000-000000000001";
  device.vendor = "nvidia";
  device.pci_bus = 3;
  device.free_mib = 20000;
  device.total_mib = 24000;
  device.used_mib = 4000;
  device.util_gpu = 97;
  device.util_mem = 40;
  device.temp_c = 71;
  device.power_mw = 250000;
  device.clk_gfx = 1800;
  device.clk_sm = 1800;
  device.clk_mem = 9500;
  device.throttle_pwr = true;
  device.pcie_rx_bw = 1000;
  device.pcie_tx_bw = 2000;
  device.energy_mj = 123456789;
  std::vector<DeviceSample> devices{device};
  DeviceSample gone;
  gone.id = 1;
  gone.name = "Sim GPU";
  gone.uuid = "GPU-00000000-0000-0000-0000-000000000002";
  gone.vendor = "NVIDIA";
  gone.lost = true;
  devices.push_back(gone);
  sample.devices = std::move(devices);
  FormatSystemLine(line, "system_sample", sample);
  write();

  SessionSummaryEvent summary;
  summary.pid = kPid;
  summary.app = app;
  summary.session_id = session;
  summary.ts_ns = kTs + 10'000;
  for (std::size_t i = 0; i < kLossSourceCount; ++i) {
    const auto source = static_cast<LossSource>(i);
    RecordsLostEvent lost;
    lost.pid = kPid;
    lost.app = app;
    lost.session_id = session;
    lost.ts_ns = kTs + static_cast<std::int64_t>(i + 1) * 100;
    lost.source = source;
    lost.count = source == LossSource::kSubscribe ? 0 : i + 1;
    FormatRecordsLostLine(line, lost);
    write();
    summary.lost[i] = i + 1;
  }
  for (std::size_t i = 0; i < kRecordTypeCount; ++i) {
    summary.written.emplace_back(RecordTypeName(static_cast<RecordType>(i)), i + 1);
  }
  FormatSessionSummaryLine(line, summary);
  write();
  out.close();
  return out ? 0 : 1;
}
