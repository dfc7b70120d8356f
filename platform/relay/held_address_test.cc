// HeldAddress moved, shared and released in every order, on a live manager
// (real sockets, checked by connecting) and on a dry run (claims, checked
// by claiming again).

#include "platform/relay/held_address.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/common/testing/busy_port.h"
#include "platform/relay/connection_manager.h"

namespace oxbow {
namespace relay {
namespace {

using Socket = ConnectionManager::HoldRequest::Socket;
using ::oxbow::testing::connectTo;

// Holds `address` as a TCP listener with backlog 16; a failed hold is reported but still returns
// an empty HeldAddress, so callers assert on what it holds.
HeldAddress hold(const ConnectionManagerPtr& manager,
                 const SocketAddress& address) {
  HeldAddress held;
  std::string error;
  EXPECT_TRUE(
      manager->holdAddress({Socket::kTcpListener, address, 16}, &held, &error))
      << error;
  return held;
}

// Whether the address could be held once more on `manager` right now.
bool holdable(const ConnectionManagerPtr& manager,
              const SocketAddress& address) {
  // The hold made here is dropped on return, so probing does not itself keep the address.
  HeldAddress again;
  std::string error;
  return manager->holdAddress({Socket::kTcpListener, address, 16}, &again,
                              &error);
}

TEST(HeldAddressTest, MovedFromHoldsNothing) {
  ConnectionManagerPtr manager = ConnectionManager::create();
  HeldAddress held = hold(manager, SocketAddress::ipV4(INADDR_LOOPBACK, 0));
  const int fd = held.fd();
  ASSERT_GE(fd, 0);
  // Moving hands the descriptor over unchanged; the source is left with -1 and kNothing.
  HeldAddress moved(std::move(held));
  EXPECT_EQ(-1, held.fd());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(held.ownerBinds());
  EXPECT_EQ(fd, moved.fd());
  // Moved onto itself (through a reference, as a program would by
  // accident): still held.
  HeldAddress& same = moved;
  // Goes through the self-check in operator=, which skips release(), so the descriptor stays open
  // and still accepts connections.
  moved = std::move(same);
  EXPECT_EQ(fd, moved.fd());
  EXPECT_EQ(0, connectTo(moved.bound()));
  // A moved-from one destroyed, or moved onto, releases nothing.
  held = HeldAddress();
  // Assigning onto the moved-from object runs release() on fd -1, so the moved one's socket still
  // listens.
  EXPECT_EQ(0, connectTo(moved.bound()));
}

TEST(HeldAddressTest, SharesReleasedInEitherOrder) {
  for (const bool dryRun : {false, true}) {
    for (const bool originalFirst : {true, false}) {
      SCOPED_TRACE(std::string(dryRun ? "dry run" : "live") +
                   (originalFirst ? ", original first" : ", copy first"));
      ConnectionManagerPtr manager = dryRun ? ConnectionManager::createDryRun()
                                            : ConnectionManager::create();
      // A dry run binds nothing and a port-0 claim is empty, so it needs a fixed port to have
      // something held; a live run takes an ephemeral one.
      const SocketAddress asked =
          dryRun ? SocketAddress::ipV4(INADDR_LOOPBACK, 42011)
                 : SocketAddress::ipV4(INADDR_LOOPBACK, 0);
      HeldAddress original = hold(manager, asked);
      const SocketAddress bound = original.bound();
      HeldAddress copy;
      std::string error;
      ASSERT_TRUE(original.share(&copy, &error)) << error;
      EXPECT_EQ(bound, copy.bound());
      if (!dryRun) {
        // share() duplicates the descriptor, so the two hold distinct numbers of one socket.
        EXPECT_NE(original.fd(), copy.fd());
      }
      // Either one alone still holds the address.
      (originalFirst ? original : copy) = HeldAddress();
      if (dryRun) {
        EXPECT_FALSE(holdable(manager, bound));
      } else {
        EXPECT_EQ(0, connectTo(bound));
      }
      (originalFirst ? copy : original) = HeldAddress();
      if (dryRun) {
        EXPECT_TRUE(holdable(manager, bound));
      } else {
        EXPECT_EQ(ECONNREFUSED, connectTo(bound));
      }
    }
  }
}

TEST(HeldAddressTest, SharedOntoItselfStillHolds) {
  for (const bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "dry run" : "live");
    ConnectionManagerPtr manager = dryRun ? ConnectionManager::createDryRun()
                                          : ConnectionManager::create();
    HeldAddress held =
        hold(manager, SocketAddress::ipV4(INADDR_LOOPBACK, dryRun ? 42012 : 0));
    std::string error;
    // share() returns at once for itself, with no release, so the hold survives.
    EXPECT_TRUE(held.share(&held, &error)) << error;
    if (dryRun) {
      EXPECT_FALSE(holdable(manager, held.bound()));
    } else {
      EXPECT_EQ(0, connectTo(held.bound()));
    }
  }
}

TEST(HeldAddressTest, DryRunClaimReleasedIsClaimedAgain) {
  ConnectionManagerPtr manager = ConnectionManager::createDryRun();
  const SocketAddress address = SocketAddress::ipV4(INADDR_LOOPBACK, 42013);
  // Three rounds show that each round's hold is given back when `held` goes out of scope, or the
  // next round's first hold would fail.
  for (int round = 0; round < 3; ++round) {
    HeldAddress held = hold(manager, address);
    EXPECT_EQ(-1, held.fd());
    HeldAddress second;
    std::string error;
    // The second hold fails while the first is alive, with the manager's dry-run reason.
    EXPECT_FALSE(manager->holdAddress({Socket::kTcpListener, address, 16},
                                      &second, &error));
    EXPECT_EQ("claimed already by another entry (dry run)", error);
  }
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
