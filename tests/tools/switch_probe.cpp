// A one-shot client for tests that must run in a process of their own (libldap reads ldaprc,
// ldap.conf and LDAPTLS_* once per process): starts the directory client on the configuration
// QUILLMERE_CLIENT_CONFIG names, switches a context to the tree named on the command line and
// prints, one line each, what came of it:
//
//   init <code> <text>      only when the client could not start (then exit code 4)
//   status <code> <text>    the tree switch (exit code 0 when it worked, else 3)
//   detail <text>           DirLastErrorText() after either
//   whoami <code> <name>    after a successful switch
//   context <code> <name>   the tree's default context, likewise
//
// The exit codes stay clear of the sanitizers' (1, 23) and of a crash's.
#include <cstdio>
#include <string>

#include "ClientStatus.h"
#include "DirClient.h"
#include "WorkstationClient.h"

int main(int argc, char** argv) {
  using namespace qm;
  if (argc != 2) {
    std::fprintf(stderr, "usage: switch_probe TREE\n");
    return 5;
  }
  WorkstationClient client(FindConfigLocation());
  if (DirStatus s = client.ClientInit(nullptr, nullptr); s != kOk) {
    std::printf("init %d %s\ndetail %s\n", s, StatusText(s), client.DirLastErrorText().c_str());
    return 4;
  }
  DirContext ctx = 0;
  client.DirCreateContext(ctx);
  DirStatus status = client.DirSetContext(ctx, kCtxTreeName, argv[1]);
  std::printf("status %d %s\ndetail %s\n", status, StatusText(status),
              client.DirLastErrorText().c_str());
  if (status == kOk) {
    char text[kWhoAmIBufferSize] = "";
    DirStatus s = client.DirWhoAmI(ctx, text);
    std::printf("whoami %d %s\n", s, s == kOk ? text : "");
    text[0] = '\0';
    s = client.DirGetDefaultNameContext(ctx, kNameBufferSize, text);
    std::printf("context %d %s\n", s, s == kOk ? text : "");
  }
  client.DirFreeContext(ctx);
  std::fflush(stdout);
  return status == kOk ? 0 : 3;
}
