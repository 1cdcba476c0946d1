// Backup and restore devices: the device a backup writes to or a restore
// reads from, recorded once per command, and the check that every recorded
// device can be written before a backup starts.
#pragma once

namespace dak {

// Longest device name, in characters.
inline constexpr int kMvDeviceNameMax = 255;

// Records the first device of the command for the database `dbName`. A
// device that names a directory gets "/" and the database's last path
// component appended, so the file lies in that directory ("-" is kept as
// it is). 1 when a device was already recorded, or when the name is too long
// (message 17100; nothing stored), else 0.
int mvtPutDeviceName(const char* device, const char* dbName);

// 0 when every recorded device can be written (an existing one writable, a
// missing one creatable); else message 3764 with the first that cannot and
// -1.
int mvVerifyDevices();

// The recorded device, or null.
const char* mvtDeviceName();

// Forgets the recorded device (a new command; tests).
void mvtResetDevices();

}  // namespace dak
