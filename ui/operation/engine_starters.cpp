/*
 * Passes a prepared request on to the matching starter of the uploader and returns that starter's
 * result unchanged. The uploader is held by reference, so it must outlive this object.
 */
#include "engine_starters.h"

int32_t TEngineStarters::CheckConnectedUser() {
  return updater_.CheckConnectedUser();
}

TUp_Result TEngineStarters::Start(const TOperationRequest& Request) {
  const TOperationDispatch& d = Request.Dispatch;
  switch (d.Call) {
    case oc_UpdateStream:
      return updater_.DoUpdateStream();
    case oc_UpdateBoth:
      return updater_.DoUpdateBoth();
    case oc_Update:
      return updater_.DoUpdate(d.Upp);
    case oc_Config:
      // A Start without a configuration has nothing to write.
      if (Request.Config == nullptr) return up_InvalidParameter;
      return updater_.DoConfig(d.Upp, *Request.Config);
    // The stream variant fixes the FPGA type and ignores FileName; only oc_Fpga programs from the
    // named file.
    case oc_FpgaStream:
      return updater_.DoFpgaStream(d.Upp, ft_MicroSemi, Request.Erase, Request.Program,
                                   Request.Verify);
    case oc_Fpga:
      return updater_.DoFpga(d.Upp, Request.FileName, Request.Erase, Request.Program,
                             Request.Verify);
    case oc_FactoryBoth:
      return updater_.DoFactoryBoth();
    case oc_FactoryPartition:
      return updater_.DoFactoryPartition(d.Upp);
    // A call kind without a starter is refused here, before the uploader is touched.
    default:
      return up_InvalidParameter;
  }
}
