// Start-up of the process: `dbusSetup` tells the option form (startup
// options, a database name and -C command words) from the tool form (a
// tool word followed by the tool's own arguments) and readies the command
// for dispatch; `drsetup` runs the driver set-up in its three stages:
// `drpresetup` (command line record, "-Wa" cut, installation paths,
// signal handlers, message file), `processArgs` (option parsing) and
// `drpostsetup` (code pages, typed-item stack, search paths, language).
//
// Every failure leaves through drexit with status 2, except the tool
// form's code-page, message-file and default-language steps of copy and
// backup, which return 0 without a storage-manager context so that the
// dispatcher refuses the command (exit status 255).
#pragma once

namespace dak {

struct dsmContext;
struct dbctl;
struct globcntxt;

// Flags the utility passes to drsetup.
inline constexpr int kSetupFlags = 512;

// 0 when the command is ready to dispatch. `ctx` and `b` are not used.
int dbusSetup(dsmContext* ctx, dbctl* b, int argc, char** argv, int userType);
// Makes the session record and loads the message layer: 0.
int dakInitialize(int argc, char** argv);
// 0 on success; a failure ends the process (drexit(8, 2)).
int drsetup(int argc, char** argv, int flags);
int drpresetup(int argc, char** argv);
// drargs then drcargs, both with the first-parse flag: 0 or -1.
int processArgs(int argc, char** argv, int flags);
// 0, or -1 when the code-page set-up failed.
int drpostsetup();
// With `create` a missing record is made; without, 1 when there is none.
// Then the record becomes `pgc` and the control-block list is cleared.
int init_sysglb2(globcntxt** record, int create, int privateCopy);

}  // namespace dak
