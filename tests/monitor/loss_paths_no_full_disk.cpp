// Windows has no process file size limit to stand in for a full disk.
#include "monitor/loss_paths.h"

namespace kovra::monitor::testing {

std::vector<LossCase> FullDiskCases() { return {}; }

}  // namespace kovra::monitor::testing
