// The absent .NET bridge: every entry answers 0 or does nothing, except
// that large objects are reported as not supported (rnclrGetNoLOBs: 1).
#pragma once

namespace dak {

// Answer 0.
int initializeCLR();
// An empty parameter list in C++ means no arguments at all, so a call that passes some does not
// compile. An entry that must accept arguments needs them added here and in its definition
// together.
int rnDakToClr_setupParameters();
int rnDakToClr_setupPBSParameters();
int rnDakToClr_createObject();
int rnDakToClr_createProxy();
int rnDakToClr_createProxyType();
int rnDakToClr_getIProperty();
int rnDakToClr_setIProperty();
int rnDakToClr_getNameFromHandle();
int rnDakToClr_getDakWindow();
int rnDakToClr_inspectClass();
int rnDakToClr_inspectGenericClass();
int rnDakToClr_inspectGenericMethod();
int rnDakToClr_isTypeOf();
int rnDakToClr_doesTypeExist();
int rnDakToClr_box();
int rnDakToClr_unbox();
int rnDakToClr_getFullTypeName();
int rnDakToClr_applicationExit();
int rnDakToClr_removeProxyType();
int rnDakToClr_raiseEvent();
int rnDakToClr_createFormProxy();
int rnDakToClr_destroyFormProxy();
int rnDakToClr_getFormChainHead();
int rnDakToClr_getFormChainTail();
int rnDakToClr_getActiveForm();
int rnDakToClr_findFormProxyByDakHandle();
int rnDakToClr_isFormVisible();
int rnDakToClr_noMoreKtlReferences();
int rnDakToClr_getExceptionFromKTLErr();
int rnDakToClr_getStackTraceSize();
int rnDakToClr_ModalFormCount();
// The lists are grouped by answer, not by subject, which is why this prefix also turns up among
// the void entries and in the last group. A new entry goes under the comment that gives its
// answer.
int rnclrGetCurrentQuery();
int rnclrPrepareClonedQuerys();

// Do nothing.
void terminateCLR();
void rnDakToClr_freeObject();
void rnDakToClr_invokeMethod();
void rnDakToClr_invokeStaticMethod();
// With a void return and no out parameter, the getters in this group hand nothing back. A caller
// that goes on to use a value must have set its own default first.
void rnDakToClr_getProperty();
void rnDakToClr_getStaticProperty();
void rnDakToClr_setProperty();
void rnDakToClr_setStaticProperty();
void rnDakToClr_getEnum();
void rnDakToClr_getField();
void rnDakToClr_getStaticField();
void rnDakToClr_setField();
void rnDakToClr_setStaticField();
void rnDakToClr_waitFor();
void rnDakToClr_processEvents();
void rnDakToClr_showError();
void rnDakToClr_toString();
void rnDakToClr_setWaitStarted();
void rnDakToClr_displayForm();
void rnDakToClr_UnembedWindow();
void rnDakToClr_SetWaitState();
void rnDakToClr_getStackTrace();
void rnDakToClr_setEventFlag();
void rnDakToClr_hookMessageLoop();
void rnDakToClr_unhookMessageLoop();
void rnDakToClr_EnableForm();
void rnclrReposPDS();
void rnclrDestroyDynClrData();
void rnclrResyncPDS();
// Returns void despite the question in its name, so it cannot stand in a condition.
void rnclrIsClonedQry();
void rnclrDetachBindingSource();
void rnclrDetachDataSource();
void rnDakToClr_doMeasuredWork();

// Answer 1.
int rnclrGetNoLOBs();

}  // namespace dak
