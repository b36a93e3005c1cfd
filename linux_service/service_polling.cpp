// The polling side of the service. Until the polling engine is part of the build, the service
// runs its loop, its web pages and its configuration transfer without polling.
#include "linux_service/service.h"

namespace orv::svc {

namespace {
class NoPolling final : public ServicePolling {
 public:
  void LoadValueFiles() override {}
  void StartPolling() override {}
  void StopPolling() override {}
  void ProcessMainTick() override {}
  void Timer_PQ_avgTimer() override {}
};
}  // namespace

std::unique_ptr<ServicePolling> MakeServicePolling(Tables&, const ServicePaths&, Clock&) {
  return std::make_unique<NoPolling>();
}

}  // namespace orv::svc
