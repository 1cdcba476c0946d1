// STANDIN: the client data layer before subsystem 11 exists: its control
// record holds only the default database's block, and fdlgm finds no
// connected database whose log slot could take a text, so it always
// answers that none did.
#include "client/fdctl.h"

namespace dak {

namespace {
fdctl theFdctl;
}  // namespace

fdctl* pfdctl = &theFdctl;

int fdlgm(const char*) { return -1; }

}  // namespace dak
