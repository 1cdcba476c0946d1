// The client data layer's control record as the driver reaches it: the
// block that stands for the layer's default database, and the offer of a
// log text to every connected database's log slot.
#pragma once

namespace dak {

struct dbctl;

struct fdctl {
  dbctl* defaultDb = nullptr;  // made by drddbctl; owned by the driver's code
};

// The process's record (always present).
extern fdctl* pfdctl;

// Offers `text` to the log slot of every connected database's interface:
// 0 when one took it, non-zero when none did (the router then shows the
// text on the terminal).
int fdlgm(const char* text);

}  // namespace dak
