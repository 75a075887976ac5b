// SPDX-License-Identifier: Apache-2.0
// Test entry point: every test process gets a network namespace of its own
// with only loopback up, so tests that listen on port 7080 can run in
// parallel and never meet a service of the machine.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (the tests must run as root)");
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool isUp = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  isUp = isUp && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  if (!isUp) std::perror("bringing lo up");
  return isUp;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (for CTest discovery) needs no network.
  if (!testing::GTEST_FLAG(list_tests) && !enterPrivateNetwork()) return 1;
  return RUN_ALL_TESTS();
}
