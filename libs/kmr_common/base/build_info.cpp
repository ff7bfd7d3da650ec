#include "kmr_common/base/build_info.hpp"

#ifndef VELTRANO_VERSION
#error "VELTRANO_VERSION comes from the project's version (libs/kmr_common/base/CMakeLists.txt)"
#endif
#ifndef VELTRANO_BUILD_DATE
#error "VELTRANO_BUILD_DATE comes from the commit's date (libs/kmr_common/base/CMakeLists.txt)"
#endif

namespace kmr_common {

const std::string_view kBuildVersion = VELTRANO_VERSION;
const std::string_view kBuildDate = VELTRANO_BUILD_DATE;

}  // namespace kmr_common
