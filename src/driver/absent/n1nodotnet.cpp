// The n1nodotnet module's entry points (see n1nodotnet.h).
#include "driver/absent/n1nodotnet.h"

namespace dak {

// The functions from here to rnclrPrepareClonedQuerys take no arguments, touch no state and return
// a constant 0, so they can be called in any order and any number of times. A changed answer here
// also has to match the entry's AbsentKind in the absentEntries list, where 0 is Zero.
int initializeCLR() { return 0; }
int rnDakToClr_setupParameters() { return 0; }
int rnDakToClr_setupPBSParameters() { return 0; }
int rnDakToClr_createObject() { return 0; }
int rnDakToClr_createProxy() { return 0; }
int rnDakToClr_createProxyType() { return 0; }
int rnDakToClr_getIProperty() { return 0; }
int rnDakToClr_setIProperty() { return 0; }
int rnDakToClr_getNameFromHandle() { return 0; }
int rnDakToClr_getDakWindow() { return 0; }
int rnDakToClr_inspectClass() { return 0; }
int rnDakToClr_inspectGenericClass() { return 0; }
int rnDakToClr_inspectGenericMethod() { return 0; }
int rnDakToClr_isTypeOf() { return 0; }
int rnDakToClr_doesTypeExist() { return 0; }
int rnDakToClr_box() { return 0; }
int rnDakToClr_unbox() { return 0; }
int rnDakToClr_getFullTypeName() { return 0; }
int rnDakToClr_applicationExit() { return 0; }
int rnDakToClr_removeProxyType() { return 0; }
int rnDakToClr_raiseEvent() { return 0; }
int rnDakToClr_createFormProxy() { return 0; }
int rnDakToClr_destroyFormProxy() { return 0; }
int rnDakToClr_getFormChainHead() { return 0; }
int rnDakToClr_getFormChainTail() { return 0; }
int rnDakToClr_getActiveForm() { return 0; }
int rnDakToClr_findFormProxyByDakHandle() { return 0; }
int rnDakToClr_isFormVisible() { return 0; }
int rnDakToClr_noMoreKtlReferences() { return 0; }
int rnDakToClr_getExceptionFromKTLErr() { return 0; }
// The size of 0 agrees with rnDakToClr_getStackTrace below, which produces no trace text.
int rnDakToClr_getStackTraceSize() { return 0; }
int rnDakToClr_ModalFormCount() { return 0; }
int rnclrGetCurrentQuery() { return 0; }
int rnclrPrepareClonedQuerys() { return 0; }
// From here to rnDakToClr_doMeasuredWork the entries return nothing and have empty bodies, so
// terminateCLR needs no earlier initializeCLR. Called through an AbsentEntry thunk, they still
// yield a long, which is 0.
void terminateCLR() {}
void rnDakToClr_freeObject() {}
void rnDakToClr_invokeMethod() {}
void rnDakToClr_invokeStaticMethod() {}
// With neither a return value nor a parameter, the property and field readers hand nothing back,
// and whatever the caller held before the call stays as it was.
void rnDakToClr_getProperty() {}
void rnDakToClr_getStaticProperty() {}
void rnDakToClr_setProperty() {}
void rnDakToClr_setStaticProperty() {}
void rnDakToClr_getEnum() {}
void rnDakToClr_getField() {}
void rnDakToClr_getStaticField() {}
void rnDakToClr_setField() {}
void rnDakToClr_setStaticField() {}
void rnDakToClr_waitFor() {}
void rnDakToClr_processEvents() {}
void rnDakToClr_showError() {}
void rnDakToClr_toString() {}
void rnDakToClr_setWaitStarted() {}
void rnDakToClr_displayForm() {}
void rnDakToClr_UnembedWindow() {}
void rnDakToClr_SetWaitState() {}
void rnDakToClr_getStackTrace() {}
void rnDakToClr_setEventFlag() {}
void rnDakToClr_hookMessageLoop() {}
void rnDakToClr_unhookMessageLoop() {}
void rnDakToClr_EnableForm() {}
void rnclrReposPDS() {}
void rnclrDestroyDynClrData() {}
void rnclrResyncPDS() {}
void rnclrIsClonedQry() {}
void rnclrDetachBindingSource() {}
void rnclrDetachDataSource() {}
void rnDakToClr_doMeasuredWork() {}
// The one entry of this module that answers 1 instead of 0, which is AbsentKind::One, so it can't
// be folded in with the zero answers above.
int rnclrGetNoLOBs() { return 1; }

}  // namespace dak
