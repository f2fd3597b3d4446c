/*
 * Builds a bus of shared tokens and installs an enumerator over it in the module's device manager.
 * The destructor puts a libusb enumerator for the token's identifiers back.
 */
#include "inprocess_token.h"

#include "common/token_usb_ids.h"
#include "emu_usb_enumerator.h"
#include "token/device_manager.h"
#include "usb/lib_usb_enumerator.h"

namespace kremu {

inprocess_token::inprocess_token(const token_options& options)
    : inprocess_token(std::vector<token_options>{options}) {}

inprocess_token::inprocess_token(const std::vector<token_options>& tokens)
    : bus_(std::make_shared<token_bus>()) {
    for (const auto& options : tokens) bus_->push_back(std::make_shared<shared_token>(options));
    // The enumerator shares bus_, so a token added later by plug_in is listed at the next scan.
    kr::device_manager_replace_enumerator_for_testing(std::make_unique<emu_usb_enumerator>(bus_));
}

std::size_t inprocess_token::plug_in(const token_options& options) {
    bus_->push_back(std::make_shared<shared_token>(options));
    // The new token's index: with two tokens already on the bus this returns 2.
    return bus_->size() - 1;
}

inprocess_token::~inprocess_token() {
    kr::device_manager_replace_enumerator_for_testing(
        std::make_unique<kr::LibUsbEnumerator>(kr::token_vendor_id, kr::token_product_id));
}

}  // namespace kremu
