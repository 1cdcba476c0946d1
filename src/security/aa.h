// User security of a command: the security context of the database for an
// application, authentication of the command's user, the resource name and
// access check of the command, logout and shutdown. The security layer
// leaves its last message in a message area that the caller reports.
#pragma once

#include <cstddef>
#include <string>

namespace dak {

struct dsmContext;
struct dbutlctx;

// The last message of the security layer: kind 1 informational, 2 error,
// 3 fatal, 0 none.
struct aaMessageArea {
  int kind = 0;
  std::string text;
};

// aaInitialize flags.
inline constexpr unsigned kAaNoDatabase = 0x1000;  // nothing was opened

// Makes the security context of the engine context's database for
// `application` and stores it (with its message area) in the engine
// context's utility context: 0, or a failure code (a message area may
// still be there).
int aaInitialize(dsmContext* ctx, const char* application, unsigned flags, void* unused);
// Authenticates the user (domain and password may be null): 0 or a code.
int aaUserAuthenticate(dsmContext* ctx, const char* domain, const char* userId,
                       const char* password, int a, int b, int c, int d);
// Writes the command's resource name into buf (at most len bytes with its
// terminator): 0, or -20103 for bad arguments.
int aaResourceNameBuildFromDbutil(dsmContext* ctx, const dbutlctx* u, char* buf, size_t len,
                                  void* unused);
// 0 when the authenticated user may run `action` on `resource`.
int aaUserCheckAccess(dsmContext* ctx, int a, const char* resource, const char* action,
                      void* unused);
int aaUserLogout(dsmContext* ctx, int a, int b, int c);
// Frees the security context.
void aaShutdown(dsmContext* ctx, int a);

// The message area that aaInitialize left for `ctx` (null when none).
aaMessageArea* aaMessages(dsmContext* ctx);

}  // namespace dak
