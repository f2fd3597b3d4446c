// The link reset: control request, halts awaited and cleared, the kernel
// rule and the final link-state query, on a clock the test drives.
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "token/command_status.h"
#include "token/link_reset.h"

namespace kr {
namespace {

using test::bytes;
using test::scripted_link;

// Runs each reset on a fake clock and a fake kernel release, both read through reset_environment,
// so budgets and the kernel rule can be driven without waiting or depending on the host.
class LinkReset : public scripted_link {
protected:
    LinkReset()
    {
        // Each reading adds tick before returning, so the first reading is 50001, not 50000; the
        // budget checks below subtract from that value.
        environment.now_ms = [this] { return now += tick; };
        environment.kernel_release = [this] { return release; };
        // By default the link-state query answers state 1, which lets a reset succeed unless a
        // test says otherwise.
        answer_link_state(1);
    }

    // The token answers the link-state query with this state, and the
    // bare header of old kernels with eight bytes of its own.
    void answer_link_state(std::uint32_t state, std::uint8_t status = 0)
    {
        // Byte 5 of a request tells the bare header (0x40) from the query. Only the query gets a
        // reply carrying its own sequence number from byte 4, the given status and the state as
        // four little-endian bytes.
        device->on_write = [this, state, status](const bytes& request) {
            if (request[5] == 0x40)
                device->reads.push_back({true, bytes(8, 0xAB)});
            else
                device->queue_reply(request[4], status,
                                    bytes{static_cast<std::uint8_t>(state), 0, 0, 0});
        };
    }

    std::uint64_t now = 50000;
    std::uint64_t tick = 1;  // every reading of the clock advances it
    // This release is above 4.16, so by default no bare header is sent.
    std::optional<std::string> release = std::string("6.1.0-13-amd64");
    reset_environment environment;
};

// Both endpoints are halted at the first poll, so the out endpoint is cleared and re-polled, the
// in endpoint's pending input is discarded before its clear, and then the 12-byte query (8-byte
// header and 4-byte selector) is read back as an 8-byte header and a 4-byte state. The reset also
// drops the keys and lowers the secure flag.
TEST_F(LinkReset, TokenThatHaltsAtOnceIsClearedAndQueried)
{
    link.link_broken = 1;
    raise_secure_channel(bytes(64, 3));
    ASSERT_TRUE(link.reset(environment));
    EXPECT_EQ(device->events,
              (std::vector<std::string>{"control 21 ff 0 0 0", "poll 01", "poll 81", "clear 01",
                                        "poll 01", "discard 81", "clear 81", "poll 81",
                                        "write 12", "read 8", "read 4"}));
    EXPECT_EQ(link.link_broken, 0);
    EXPECT_FALSE(link.keys);
    EXPECT_EQ(link.secure, 0);
    // The query goes in the clear with the next sequence number.
    EXPECT_EQ(device->writes[0][5], 3);
    EXPECT_EQ(device->writes[0][4], 1);
}

// Endpoints are waited on one after another: 0x02 takes 4 polls without a halt and halts on the
// 5th. All four endpoints are cleared.
TEST_F(LinkReset, WaitsForEachEndpointInTurn)
{
    device->out_addresses = {0x01, 0x02};
    device->in_addresses = {0x81, 0x82};
    device->polls_before_halt[0x02] = 4;
    device->polls_before_halt[0x81] = 2;
    ASSERT_TRUE(link.reset(environment));
    EXPECT_EQ(device->count_events("poll 02"), 5 + 1);  // 5 waiting, 1 after clearing
    EXPECT_EQ(device->count_events("poll 81"), 3 + 1);
    EXPECT_EQ(device->count_events("clear"), 4);
}

// Only the control request is recorded, so nothing later runs. The keys, the secure flag and the
// broken mark are all left as they were.
TEST_F(LinkReset, RefusedControlRequestKeepsTheKeysAndTheLinkBroken)
{
    device->control_ok = false;
    raise_secure_channel(bytes(64, 3));
    EXPECT_FALSE(link.reset(environment));
    EXPECT_EQ(device->events.size(), 1u);
    EXPECT_EQ(link.link_broken, 1);
    EXPECT_TRUE(link.keys);
    EXPECT_EQ(link.secure, 1);
}

// The out endpoint never halts. The wait stops once the clock is past 3000 ms after its first
// reading, before any clear and before the in endpoint is even polled.
TEST_F(LinkReset, OutEndpointThatNeverHaltsFailsAfterTheBudget)
{
    device->polls_before_halt[0x01] = -1;
    EXPECT_FALSE(link.reset(environment));
    EXPECT_EQ(device->count_events("clear"), 0);
    EXPECT_EQ(device->count_events("poll 81"), 0);
    EXPECT_TRUE(device->writes.empty());
    EXPECT_GT(now - 50001, 3000u);
    EXPECT_LE(now - 50001, 3002u);  // gave up at the first reading past the budget
    EXPECT_EQ(link.link_broken, 1);
}

TEST_F(LinkReset, InEndpointThatNeverHaltsFailsAfterTheBudget)
{
    device->polls_before_halt[0x81] = -1;
    EXPECT_FALSE(link.reset(environment));
    EXPECT_EQ(device->count_events("clear"), 0);
    EXPECT_TRUE(device->writes.empty());
}

// The out clear comes first, so its failure stops the reset before the in endpoint is touched.
TEST_F(LinkReset, FailedOutClearLeavesTheLinkBroken)
{
    device->clear_fails = {0x01};
    EXPECT_FALSE(link.reset(environment));
    EXPECT_EQ(device->count_events("discard"), 0);
    EXPECT_TRUE(device->writes.empty());
    EXPECT_EQ(link.link_broken, 1);
}

// link_broken is cleared between the out clear and the in clear, so a failure in the in clear
// leaves it at 0.
TEST_F(LinkReset, FailedInClearFailsAfterTheLinkWasMarkedUsable)
{
    device->clear_fails = {0x81};
    EXPECT_FALSE(link.reset(environment));
    EXPECT_TRUE(device->writes.empty());
    EXPECT_EQ(link.link_broken, 0);
}

// Each retry reads the clock, which advances 1 ms per reading, so more than 100 retries fit in the
// budget. The in endpoint is still cleared afterwards, but the query is skipped because time has
// run out.
TEST_F(LinkReset, HaltThatSurvivesClearingIsRetriedUntilTimeRunsOut)
{
    device->halt_survives_clear = {0x01};
    EXPECT_FALSE(link.reset(environment));
    EXPECT_GT(device->count_events("clear 01"), 100);
    EXPECT_EQ(device->count_events("clear 81"), 1);  // the next endpoint is still cleared
    EXPECT_TRUE(device->writes.empty());             // over budget: no query
}

// The query is sent and answered, but any state other than 1 fails the reset.
TEST_F(LinkReset, LinkStateOtherThanOneFails)
{
    answer_link_state(2);
    EXPECT_FALSE(link.reset(environment));
    EXPECT_EQ(device->writes.size(), 1u);
}

// A nonzero device status in the reply fails the reset even though the state is 1.
TEST_F(LinkReset, FailedLinkStateQueryFails)
{
    answer_link_state(1, 7);
    EXPECT_FALSE(link.reset(environment));
}

// With no bulk endpoints there is nothing to poll or clear, so the reset goes straight on to the
// query.
TEST_F(LinkReset, DeviceWithoutBulkEndpointsFailsAtTheQuery)
{
    device->out_addresses.clear();
    device->in_addresses.clear();
    EXPECT_FALSE(link.reset(environment));
    EXPECT_EQ(device->count_events("poll"), 0);
    EXPECT_EQ(device->count_events("clear"), 0);
}

// On a release up to 4.16, an 8-byte bare header is written and an 8-byte answer read, between the
// out clear and the in discard.
TEST_F(LinkReset, OldKernelGetsTheBareHeaderBetweenTheClears)
{
    release = "4.16.0-generic";
    ASSERT_TRUE(link.reset(environment));
    EXPECT_EQ(device->events,
              (std::vector<std::string>{"control 21 ff 0 0 0", "poll 01", "poll 81", "clear 01",
                                        "poll 01", "write 8", "read 8", "discard 81",
                                        "clear 81", "poll 81", "write 12", "read 8", "read 4"}));
    EXPECT_EQ(device->writes[0], (bytes{0x4B, 0x52, 0x56, 0x57, 0x00, 0x40, 0x00, 0x00}));
    EXPECT_EQ(device->writes[1][4], 1);  // the bare header used no sequence number
}

// When the release cannot be read, no bare header is sent, and the single write is the query.
TEST_F(LinkReset, UnreadableKernelReleaseSendsNoBareHeader)
{
    release.reset();
    ASSERT_TRUE(link.reset(environment));
    EXPECT_EQ(device->writes.size(), 1u);
}

struct release_case {
    const char* release;
    bool bare_header;
};

class KernelRule : public ::testing::TestWithParam<release_case> {};

TEST_P(KernelRule, ReleasesUpTo4_16NeedTheBareHeader)
{
    EXPECT_EQ(kernel_needs_bare_header(GetParam().release), GetParam().bare_header)
        << GetParam().release;
}

// The release must start with a major and a minor number. Anything at or below 4.16 needs the
// header, so "4.9.0-rc1" does and "10.0" does not. A bare "4", an empty string, "linux" and null
// do not.
INSTANTIATE_TEST_SUITE_P(
    Releases, KernelRule,
    ::testing::Values(release_case{"4.16.0-generic", true}, release_case{"4.17.0", false},
                      release_case{"3.10.0", true}, release_case{"5.15.0", false},
                      release_case{"4.16", true}, release_case{"2.6.32-754.el6", true},
                      release_case{"4.9.0-rc1", true}, release_case{"10.0", false},
                      release_case{"4", false}, release_case{"", false},
                      release_case{"linux", false}, release_case{nullptr, false}));

}  // namespace
}  // namespace kr
