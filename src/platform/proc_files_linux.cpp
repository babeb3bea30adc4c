#include "platform/proc_files_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>

#include "platform/host_stats.h"

namespace kovra {
namespace linux_proc {
namespace {

std::string_view SkipBlanks(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return text.substr(i);
}

// Reads the next unsigned decimal number from `text`, advancing it.
std::optional<std::uint64_t> NextNumber(std::string_view& text) {
  text = SkipBlanks(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// One /proc file opened at its first use and kept open for the life of the
// process, so that a reading costs one pread instead of open, read and close.
// The kernel builds the text of these files afresh for a read at offset 0,
// and pread leaves the shared file position alone, so any number of threads
// may read through the one descriptor at once, each into its own buffer.
class KeptOpenFile {
 public:
  explicit constexpr KeptOpenFile(const char* path) : path_(path) {}

  // Reads the file from its start into `buffer`; the returned view is empty on
  // failure. One pread: the kernel hands out as much of the text as fits, so
  // no part of the view can come from a later version of the file than another.
  template <std::size_t N>
  std::string_view Read(std::array<char, N>& buffer) noexcept {
    const int fd = Descriptor();
    if (fd < 0) return {};
    ssize_t got;
    do {
      got = ::pread(fd, buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return {};
    return std::string_view(buffer.data(), static_cast<std::size_t>(got));
  }

 private:
  // Opens the file on first use. A failed open is tried again at the next
  // reading; of two threads that open it at once, one keeps its descriptor
  // and the other closes its own.
  int Descriptor() noexcept {
    int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    const int opened = ::open(path_, O_RDONLY | O_CLOEXEC);
    if (opened < 0) return -1;
    if (fd_.compare_exchange_strong(fd, opened, std::memory_order_acq_rel)) return opened;
    ::close(opened);
    return fd;
  }

  const char* const path_;
  std::atomic<int> fd_{-1};
};

// Never closed: threads still running while the process exits may read them.
constinit KeptOpenFile g_stat_file("/proc/stat");
constinit KeptOpenFile g_meminfo_file("/proc/meminfo");

// Kernel clock ticks per second, the unit in which /proc/stat counts
// processor time; 0 when the system does not say.
std::uint64_t TicksPerSecond() noexcept {
  static const std::uint64_t ticks = [] {
    const long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{0};
  }();
  return ticks;
}

}  // namespace

std::optional<CpuTimes> ParseStat(std::string_view text, std::uint64_t ticks_per_second) {
  if (ticks_per_second == 0 || ticks_per_second > 10'000'000) return std::nullopt;
  if (text.substr(0, 4) != "cpu ") return std::nullopt;
  text.remove_prefix(4);
  // user nice system idle iowait irq softirq steal [guest guest_nice]; guest
  // time is already part of user time, so it is not added again.
  std::array<std::uint64_t, 8> f{};
  std::size_t count = 0;
  for (; count < f.size(); ++count) {
    auto value = NextNumber(text);
    if (!value) break;
    f[count] = *value;
  }
  if (count < 4) return std::nullopt;
  const std::uint64_t user = f[0] + f[1];
  const std::uint64_t idle = f[3] + f[4];
  const std::uint64_t system = f[2] + f[5] + f[6] + f[7];
  const std::uint64_t scale = 10'000'000 / ticks_per_second;
  CpuTimes times;
  times.idle_100ns = idle * scale;
  times.kernel_100ns = (system + idle) * scale;
  times.user_100ns = user * scale;
  return times;
}

std::optional<PhysicalMemory> ParseMeminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, free, buffers, cached;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    std::optional<std::uint64_t>* slot = nullptr;
    if (key == "MemTotal") slot = &total;
    else if (key == "MemAvailable") slot = &available;
    else if (key == "MemFree") slot = &free;
    else if (key == "Buffers") slot = &buffers;
    else if (key == "Cached") slot = &cached;
    if (slot == nullptr) continue;
    *slot = NextNumber(rest);
  }
  if (!total) return std::nullopt;
  if (!available) {
    if (!free) return std::nullopt;
    available = *free + buffers.value_or(0) + cached.value_or(0);
  }
  return PhysicalMemory{*total * 1024, *available * 1024};
}

}  // namespace linux_proc

std::optional<CpuTimes> ReadCpuTimes() noexcept {
  // The aggregate line comes first; 512 bytes always hold it.
  std::array<char, 512> buffer;
  const std::string_view text = linux_proc::g_stat_file.Read(buffer);
  if (text.empty()) return std::nullopt;
  return linux_proc::ParseStat(text.substr(0, text.find('\n')), linux_proc::TicksPerSecond());
}

std::optional<PhysicalMemory> ReadPhysicalMemory() noexcept {
  // The fields we read sit in the first few lines.
  std::array<char, 1024> buffer;
  const std::string_view text = linux_proc::g_meminfo_file.Read(buffer);
  if (text.empty()) return std::nullopt;
  // The last line may have been cut by the buffer; ignore it.
  const std::size_t last_eol = text.rfind('\n');
  return linux_proc::ParseMeminfo(text.substr(0, last_eol == std::string_view::npos ? 0 : last_eol));
}

namespace {

class SystemStats final : public IHostStats {
 public:
  std::optional<CpuTimes> ReadCpuTimes() noexcept override { return kovra::ReadCpuTimes(); }
  std::optional<PhysicalMemory> ReadPhysicalMemory() noexcept override {
    return kovra::ReadPhysicalMemory();
  }
  // The kernel adds processor time in whole ticks.
  std::int64_t UpdatePeriodNs() const noexcept override {
    const std::uint64_t ticks = linux_proc::TicksPerSecond();
    return ticks > 0 ? static_cast<std::int64_t>(1'000'000'000 / ticks) : 0;
  }
};

}  // namespace

IHostStats& SystemHostStats() noexcept {
  // Never destroyed: threads still running while the process exits may read it.
  static SystemStats* const stats = new SystemStats;
  return *stats;
}

}  // namespace kovra
