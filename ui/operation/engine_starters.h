// The window's way to the uploader's operation starters.
#pragma once

#include "operation_state.h"
#include "uploader.h"

class TEngineStarters final : public IOperationStarter {
 public:
  explicit TEngineStarters(TQZ_Uploader& Updater) : updater_(Updater) {}
  int32_t CheckConnectedUser() override;
  TUp_Result Start(const TOperationRequest& Request) override;

 private:
  TQZ_Uploader& updater_;
};
