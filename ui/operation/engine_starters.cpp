#include "engine_starters.h"

int32_t TEngineStarters::CheckConnectedUser() {
  // The connected-user check joins the engine with its starters; until then
  // nobody else is taken to be connected.
  return 0;
}

TUp_Result TEngineStarters::Start(const TOperationRequest& Request) {
  // The engine does not carry the update, configuration, factory and FPGA
  // starters yet: refuse with a message instead of pretending to run.
  updater_.DoMessage(OperationCallText(Request.Dispatch.Call) + " is not available in this build",
                     mk_Warning);
  return up_InvalidParameter;
}
