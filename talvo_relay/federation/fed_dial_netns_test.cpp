// The full dial (guard, TCP, TLS with certificate checks, WebSocket
// handshake) against a public-looking address, inside a user and network
// namespace that the test makes itself: nothing leaves this machine and no
// address outside the namespace is touched.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "talvo_relay/federation/fed_dial.h"
#include "talvo_relay/federation/python_peer_test_util.h"
#include "talvo_relay/wire/web_socket.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

constexpr int kSkip = 77;

bool writeFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Maps this user to root inside a new user namespace that owns a new
// network namespace.
bool enterNamespaces() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  writeFile("/proc/self/setgroups", "deny");
  return writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Brings lo up and puts addresses on it as aliases ("lo:1", ...), inside
// the namespace only.
bool loopbackWith(const std::vector<const char*>& addresses) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  int n = 1;
  for (const char* a : addresses) {
    ifreq alias{};
    std::snprintf(alias.ifr_name, sizeof alias.ifr_name, "lo:%d", n++);
    auto* sin = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, a, &sin->sin_addr);
    ok = ok && ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
    sin->sin_addr.s_addr = 0xffffffff;
    ok = ok && ::ioctl(fd, SIOCSIFNETMASK, &alias) == 0;
  }
  ::close(fd);
  return ok;
}

struct Outcome {
  bool done = false;
  std::shared_ptr<WebSocketHubSocket> socket;
  std::string error;
};

Outcome dialAndWait(RealLoop& loop, DialGuard& guard, const std::string& url) {
  Outcome out;
  loop.run([&] {
    guard.dial(url, [&](std::shared_ptr<WebSocketHubSocket> s, std::exception_ptr e) {
      out.done = true;
      out.socket = std::move(s);
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          out.error = x.what();
        }
      }
    });
  });
  for (int i = 0; i < 300 && !out.done; ++i) loop.runFor(50);
  return out;
}

// The body, run in the child inside the namespaces.
void dialsInsideTheNamespace() {
  ASSERT_TRUE(loopbackWith({"1.2.3.4", "1.2.3.5"}));
  talvo_test::TempDir dir;
  // The certificate names 1.2.3.4; the server on 1.2.3.5 shows it too.
  talvo_test::PythonPeer server("tls_hub_server.py", {dir.str(), "1.2.3.4", "1.2.3.4", "1.2.3.5"});
  ASSERT_EQ(server.line(), "ready");

  ::setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
  RealLoop loop;
  DialGuard guard(loop);

  // Through the guard, TLS and the WebSocket handshake; messages both ways.
  auto good = dialAndWait(loop, guard, "wss://1.2.3.4/hub");
  ASSERT_TRUE(good.done);
  ASSERT_TRUE(good.socket) << good.error;
  std::vector<WsMessage> heard;
  good.socket->listen(HubSocket::Listener{[&](WsMessage m) { heard.push_back(std::move(m)); }, [] {}});
  good.socket->addText("hello over TLS");
  good.socket->addBinary(std::make_shared<const Bytes>(Bytes{1, 2, 3}));
  for (int i = 0; i < 100 && heard.size() < 2; ++i) loop.runFor(50);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_TRUE(heard[0].text);
  EXPECT_EQ(textOf(heard[0].data), "hello over TLS");
  EXPECT_FALSE(heard[1].text);
  EXPECT_EQ(heard[1].data, (Bytes{1, 2, 3}));
  bool closed = false;
  good.socket->close(1000, "", [&] { closed = true; });
  for (int i = 0; i < 100 && !closed; ++i) loop.runFor(50);
  EXPECT_TRUE(closed);

  // A certificate that does not name the address dialled.
  auto wrongHost = dialAndWait(loop, guard, "wss://1.2.3.5/hub");
  EXPECT_FALSE(wrongHost.socket);
  EXPECT_NE(wrongHost.error.find("TLS"), std::string::npos) << wrongHost.error;

  // The same server without its CA among the trusted ones.
  ::setenv("SSL_CERT_FILE", (dir.path() / "nothing.pem").c_str(), 1);
  auto untrusted = dialAndWait(loop, guard, "wss://1.2.3.4/hub");
  EXPECT_FALSE(untrusted.socket);
  EXPECT_NE(untrusted.error.find("TLS"), std::string::npos) << untrusted.error;

  // Loopback stays refused inside the namespace too, before connecting.
  auto local = dialAndWait(loop, guard, "wss://127.0.0.1/hub");
  EXPECT_EQ(local.error, "not a public address");
}

TEST(DialGuardNamespace, DialsThroughGuardTlsAndHandshake) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!enterNamespaces()) ::_exit(kSkip);
    dialsInsideTheNamespace();
    ::_exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no user and network namespaces here (unshare refused)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

}  // namespace
}  // namespace talvo_relay
