/*
 * Checks how open_result_from_libusb_error turns the libusb error of an opening step into a
 * usb_open_result, and fixes the numeric value of each usb_open_result. In the table, three errors
 * keep a reason of their own: busy, no device and access. Every other code in the table maps to
 * failed, including unknown negatives, 0 and a positive value.
 */
#include <gtest/gtest.h>
#include <libusb.h>

#include "usb/usb_open_result.h"

namespace kr {
namespace {

// Pairs a raw libusb return code with the result it must map to.
struct mapping {
    int libusb_error;
    usb_open_result expected;
};

class OpenResultTable : public ::testing::TestWithParam<mapping> {};

TEST_P(OpenResultTable, MapsLibusbErrorOfAnOpeningStep)
{
    EXPECT_EQ(open_result_from_libusb_error(GetParam().libusb_error), GetParam().expected);
}

// 0 (success) and positive codes are not errors of an opening step, and they map to failed as
// well, so the function never yields opened.
INSTANTIATE_TEST_SUITE_P(
    EveryError, OpenResultTable,
    ::testing::Values(mapping{LIBUSB_ERROR_BUSY, usb_open_result::busy},
                      mapping{LIBUSB_ERROR_NOT_FOUND, usb_open_result::failed},
                      mapping{LIBUSB_ERROR_NO_DEVICE, usb_open_result::no_device},
                      mapping{LIBUSB_ERROR_ACCESS, usb_open_result::access_denied},
                      mapping{LIBUSB_ERROR_INVALID_PARAM, usb_open_result::failed},
                      mapping{LIBUSB_ERROR_IO, usb_open_result::failed},
                      mapping{LIBUSB_ERROR_TIMEOUT, usb_open_result::failed},
                      mapping{LIBUSB_ERROR_PIPE, usb_open_result::failed},
                      mapping{LIBUSB_ERROR_OVERFLOW, usb_open_result::failed},
                      mapping{LIBUSB_ERROR_INTERRUPTED, usb_open_result::failed},
                      mapping{LIBUSB_ERROR_NO_MEM, usb_open_result::failed},
                      mapping{LIBUSB_ERROR_NOT_SUPPORTED, usb_open_result::failed},
                      mapping{LIBUSB_ERROR_OTHER, usb_open_result::failed},
                      mapping{-1000, usb_open_result::failed},
                      mapping{0, usb_open_result::failed},
                      mapping{5, usb_open_result::failed}));

// These numbers are what callers receive, so reordering the enum would change them.
TEST(OpenResult, ValuesAreTheWireValues)
{
    EXPECT_EQ(static_cast<std::uint32_t>(usb_open_result::opened), 0u);
    EXPECT_EQ(static_cast<std::uint32_t>(usb_open_result::failed), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(usb_open_result::access_denied), 2u);
    EXPECT_EQ(static_cast<std::uint32_t>(usb_open_result::no_device), 3u);
    EXPECT_EQ(static_cast<std::uint32_t>(usb_open_result::busy), 4u);
}

}  // namespace
}  // namespace kr
