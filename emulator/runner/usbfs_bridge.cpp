/*
 * Emulates usbfs ioctls for one usb_function, answering what umockdev forwards from client
 * processes. For each ioctl, handle() first drops the state of disconnected clients. It sends
 * reaps to reap() and everything else to dispatch(), and completes the ioctl unless a blocking
 * reap was parked. It then retries parked reapers and updates the readiness FIFO. Submitted URBs
 * enter pending_: control and bulk OUT URBs run at once, while bulk IN URBs wait until the device
 * has data. Completed URBs move to done_ until their client reaps them.
 */
#include "usbfs_bridge.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kremu {

namespace {

// Capability bits returned by GET_CAPABILITIES.
constexpr std::uint32_t capabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                       USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                       USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// Largest accepted buffer_length: 16 << 20 = 16 MiB.
constexpr int max_transfer = 16 << 20;
constexpr std::size_t setup_size = 8;
// Besides control endpoint 0, the only endpoints are bulk IN 0x81 (bit 7 set) and bulk OUT 0x01.
constexpr std::uint8_t ep_in = 0x81;
constexpr std::uint8_t ep_out = 0x01;

// Client memory that could not be read or written: the process is gone (or
// passed a bad pointer, which the kernel would refuse the same way).
struct client_fault {};

// Maps a region of client memory. Any failure becomes client_fault, which handle() turns into
// EFAULT after dropping the client's state.
gobject_ptr<UMockdevIoctlData> resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t len) {
    GError* err = nullptr;
    UMockdevIoctlData* r = umockdev_ioctl_data_resolve(data, offset, len, &err);
    if (!r) {
        g_clear_error(&err);
        throw client_fault{};
    }
    return gobject_ptr<UMockdevIoctlData>(r);
}

// The raw ioctl argument: an address or a plain number, depending on the request.
std::uintptr_t arg_value(UMockdevIoctlData* arg) {
    // Copies at most sizeof(uintptr_t) bytes, and any bytes of v not copied stay zero.
    std::uintptr_t v = 0;
    std::memcpy(&v, arg->data, std::min(sizeof v, static_cast<std::size_t>(arg->data_len)));
    return v;
}

// Treats the argument as a pointer and copies sizeof(T) bytes from the client memory it names.
template <typename T>
T read_pointee(UMockdevIoctlData* arg) {
    auto data = resolve(arg, 0, sizeof(T));
    T v;
    std::memcpy(&v, data->data, sizeof v);
    return v;
}

template <typename T>
void write_pointee(UMockdevIoctlData* arg, const T& v) {
    auto data = resolve(arg, 0, sizeof(T));
    std::memcpy(data->data, &v, sizeof v);
}

// Performs no bounds check: offset + sizeof(T) must lie inside the header that was already
// resolved.
template <typename T>
void write_field(UMockdevIoctlData* header, std::size_t offset, T v) {
    std::memcpy(header->data + offset, &v, sizeof v);
}

}  // namespace

// One submitted transfer, kept from submit until reap. It holds references to its client and to
// the mapped header and buffer.
struct usbfs_bridge::urb {
    gobject_ptr<UMockdevIoctlClient> client;
    gobject_ptr<UMockdevIoctlData> header;  // the client's struct usbdevfs_urb
    gobject_ptr<UMockdevIoctlData> buffer;  // its transfer buffer; null when empty
    std::uintptr_t address = 0;             // where the client keeps it: DISCARDURB names it so
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    unsigned flags = 0;
    std::size_t length = 0;
    int status = 0;
    // actual is written back as actual_length. in_data holds IN bytes that reap copies into the
    // client buffer.
    std::size_t actual = 0;
    std::vector<std::uint8_t> in_data;
};

usbfs_bridge::usbfs_bridge(usb_function& device, readiness_fifo& readiness, bool high_speed)
    : device_(device), readiness_(readiness), high_speed_(high_speed) {}

// What the signal handler holds instead of the bridge: GLib frees it only
// after the last emission that could still use it has returned.
struct usbfs_bridge::gate {
    std::mutex mutex;
    usbfs_bridge* bridge = nullptr;  // null once detached
};

usbfs_bridge::~usbfs_bridge() { detach(); }

// The gate is allocated here and becomes the closure data. release_gate deletes it when GLib drops
// the connection, so the bridge never deletes it itself.
void usbfs_bridge::connect(UMockdevIoctlBase* handler) {
    handler_ = gobject_share(handler);
    gate_ = new gate;
    gate_->bridge = this;
    signal_id_ = g_signal_connect_data(handler, "handle-ioctl", G_CALLBACK(&usbfs_bridge::on_ioctl), gate_,
                                       &usbfs_bridge::release_gate, GConnectFlags{});
}

// Clearing bridge under the mutex means any later emission answers ENODEV instead of touching this
// object. A second call returns at once because gate_ is null.
void usbfs_bridge::detach() {
    if (!gate_) return;
    {
        std::lock_guard lock(gate_->mutex);  // waits for a handler still running
        gate_->bridge = nullptr;
    }
    gate_ = nullptr;
    g_signal_handler_disconnect(handler_.get(), signal_id_);
    handler_.reset();
}

// Returns TRUE in both branches, because the client is either handled or completed with ENODEV
// here.
gboolean usbfs_bridge::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* g = static_cast<gate*>(data);
    std::lock_guard lock(g->mutex);
    if (g->bridge)
        g->bridge->handle(client);
    else
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
}

void usbfs_bridge::release_gate(gpointer data, GClosure*) { delete static_cast<gate*>(data); }

void usbfs_bridge::handle(UMockdevIoctlClient* client) {
    forget_disconnected();
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    int error = 0;
    long result = -1;
    bool answered = false;
    try {
        // When reap() succeeds it has already completed the client. A blocking REAPURB with
        // nothing done is parked and answered later by wake_blocked_reapers. REAPURBNDELAY gets
        // EAGAIN, or ENODEV once the device has vanished.
        if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
            answered = reap(client, arg);
            if (!answered && request == USBDEVFS_REAPURB && !vanished_) {
                // Answered when one of its URBs completes.
                blocked_reapers_.push_back(gobject_share(client));
                answered = true;
            } else if (!answered) {
                error = vanished_ ? ENODEV : EAGAIN;
            }
        } else {
            result = dispatch(client, request, arg, error);
        }
    } catch (const client_fault&) {
        forget_client(client);
        result = -1;
        error = EFAULT;
    }
    if (!answered) umockdev_ioctl_client_complete(client, result, error);
    // Runs after every ioctl, because any request may have completed URBs.
    wake_blocked_reapers();
    update_readiness();
}

long usbfs_bridge::dispatch(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg,
                            int& error) {
    // After the device vanishes, only discarding and releasing still succeed, so clients can wind
    // down.
    if (vanished_ && request != USBDEVFS_DISCARDURB && request != USBDEVFS_RELEASEINTERFACE) {
        error = ENODEV;
        return -1;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
        write_pointee<std::uint32_t>(arg, capabilities);
        return 0;
    case USBDEVFS_SUBMITURB:
        return submit(client, arg, error);
    case USBDEVFS_DISCARDURB:
        return discard(client, arg, error);
    case USBDEVFS_CLAIMINTERFACE:
        return claim(client, arg, error);
    case USBDEVFS_RELEASEINTERFACE:
        return release(client, arg, error);
    case USBDEVFS_SETCONFIGURATION: {
        const int config = read_pointee<int>(arg);
        // Only configuration 1 exists. 0 and -1 are also accepted as no-ops.
        if (config == 1 || config == 0 || config == -1) return 0;
        error = EINVAL;
        return -1;
    }
    case USBDEVFS_SETINTERFACE: {
        const auto s = read_pointee<usbdevfs_setinterface>(arg);
        if (s.interface == 0 && s.altsetting == 0) return 0;
        error = EINVAL;
        return -1;
    }
    case USBDEVFS_CLEAR_HALT:
        return clear_halt(arg, error);
    case USBDEVFS_RESETEP:
        return 0;
    case USBDEVFS_RESET:
        return reset(error);
    case USBDEVFS_CONNECTINFO:
        write_pointee(arg, usbdevfs_connectinfo{2, 0});
        return 0;
    case USBDEVFS_GET_SPEED:
        return high_speed_ ? 3 : 2;  // USB_SPEED_HIGH : USB_SPEED_FULL
    // The numeric value of open_answer becomes the ioctl result.
    case open_check_request:
        return open_check(client);
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        error = ENODATA;  // no kernel driver bound
        return -1;
    default:
        // DISCONNECT_CLAIM included: libusb then detaches and claims step by step.
        error = ENOTTY;
        return -1;
    }
}

// Returns 0 even when the transfer itself fails, because the failure appears in the reaped status.
// Control and bulk OUT URBs finish before this returns, while bulk IN URBs wait in pending_.
long usbfs_bridge::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error) {
    urb u;
    u.client = gobject_share(client);
    // The argument value is the client's URB pointer, which DISCARDURB later matches.
    u.address = arg_value(arg);
    u.header = resolve(arg, 0, sizeof(usbdevfs_urb));
    usbdevfs_urb head;
    std::memcpy(&head, u.header->data, sizeof head);
    const bool control = head.type == USBDEVFS_URB_TYPE_CONTROL && head.endpoint == 0;
    const bool bulk = head.type == USBDEVFS_URB_TYPE_BULK && (head.endpoint == ep_in || head.endpoint == ep_out);
    if (!control && !bulk) {
        error = ENOENT;
        return -1;
    }
    // A control buffer must hold the 8-byte setup packet, so a control URB with buffer_length 4
    // fails EINVAL. Length 0 is accepted for bulk.
    if (head.buffer_length < 0 || head.buffer_length > max_transfer ||
        (control && head.buffer_length < static_cast<int>(setup_size))) {
        error = EINVAL;
        return -1;
    }
    u.type = head.type;
    u.endpoint = head.endpoint;
    u.flags = head.flags;
    u.length = static_cast<std::size_t>(head.buffer_length);
    // Resolving through the header's buffer field maps the client's transfer buffer, not the
    // header.
    if (u.length > 0) u.buffer = resolve(u.header.get(), offsetof(usbdevfs_urb, buffer), u.length);

    pending_.push_back(std::move(u));
    auto it = std::prev(pending_.end());
    if (control) {
        run_control(it);
    } else if (it->endpoint == ep_out) {
        run_bulk_out(it);
    }
    serve_pending_in();
    return 0;
}

// wLength is bytes 6 and 7 little-endian, and bit 7 of byte 0 marks IN. With a 72-byte buffer,
// wLength 64 passes, while wLength 100 finishes -EINVAL. An IN reply is cut to wLength, and actual
// counts only the data stage, never the setup bytes.
void usbfs_bridge::run_control(urb_list::iterator it) {
    const std::uint8_t* setup = it->buffer->data;
    const std::size_t w_length = static_cast<std::size_t>(setup[6] | setup[7] << 8);
    const bool in = setup[0] & 0x80;
    if (setup_size + w_length > it->length) {
        finish(it, -EINVAL);
        return;
    }
    std::vector<std::uint8_t> data;
    if (!in) data.assign(setup + setup_size, setup + setup_size + w_length);
    const xfer_status s = device_.control(setup, data);
    if (in && data.size() > w_length) data.resize(w_length);
    it->actual = in ? data.size() : w_length;
    complete(it, s, in ? std::move(data) : std::vector<std::uint8_t>{});
}

void usbfs_bridge::run_bulk_out(urb_list::iterator it) {
    static const std::uint8_t nothing = 0;
    // A zero-length OUT URB has no mapped buffer, so a static byte supplies a valid pointer for
    // length 0.
    const std::uint8_t* data = it->buffer ? it->buffer->data : &nothing;
    const xfer_status s = device_.bulk_out(data, it->length, it->flags & USBDEVFS_URB_ZERO_PACKET);
    // All or nothing: any non-ok status reports zero bytes.
    it->actual = s == xfer_status::ok ? it->length : 0;
    complete(it, s);
}

// IN transfers are answered in submission order: the device has one IN pipe.
void usbfs_bridge::serve_pending_in() {
    // Stops when no IN URB is pending, when the device has no data, or when a disconnect inside
    // complete() sets vanished_. With SHORT_NOT_OK, a 512-byte URB that receives 100 bytes
    // finishes -EREMOTEIO with actual 100, and its data is dropped.
    while (!vanished_) {
        auto it = std::find_if(pending_.begin(), pending_.end(), [](const urb& u) { return u.endpoint == ep_in; });
        if (it == pending_.end()) return;
        in_result r = device_.bulk_in(it->length);
        if (r.status == xfer_status::no_data) return;
        if (r.data.size() > it->length) r.data.resize(it->length);
        it->actual = r.data.size();
        if (r.status == xfer_status::ok && (it->flags & USBDEVFS_URB_SHORT_NOT_OK) && it->actual < it->length) {
            finish(it, -EREMOTEIO);
            continue;
        }
        complete(it, r.status, std::move(r.data));
    }
}

// A vanished device takes every other pending transfer with it.
void usbfs_bridge::complete(urb_list::iterator it, xfer_status s, std::vector<std::uint8_t> in_data) {
    // The URB finishes first, taking -ENODEV from status_of, and vanish() then finishes all the
    // others.
    finish(it, status_of(s), std::move(in_data));
    if (s == xfer_status::disconnected) vanish();
}

void usbfs_bridge::finish(urb_list::iterator it, int status, std::vector<std::uint8_t> in_data) {
    it->status = status;
    it->in_data = std::move(in_data);
    // splice moves the list node without copying, so done_ keeps completion order and the iterator
    // stays valid.
    done_.splice(done_.end(), pending_, it);
}

void usbfs_bridge::finish_all_pending(int status) {
    while (!pending_.empty()) {
        // URBs cut off this way report zero bytes transferred.
        pending_.front().actual = 0;
        finish(pending_.begin(), status);
    }
}

// Maps a device status to a negative errno for the URB. no_data and error both fall through to
// -EPROTO.
int usbfs_bridge::status_of(xfer_status s) {
    switch (s) {
    case xfer_status::ok:
        return 0;
    case xfer_status::stall:
        return -EPIPE;
    case xfer_status::overflow:
        return -EOVERFLOW;
    case xfer_status::disconnected:
        return -ENODEV;
    case xfer_status::no_data:
    case xfer_status::error:
        break;
    }
    return -EPROTO;
}

// Writes the outcome into the client's URB and hands its address back.
bool usbfs_bridge::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // Takes this client's oldest completed URB and writes its status and length into the client's
    // header. It copies IN data after the setup packet for control URBs. It then stores the header
    // address through the argument and completes the ioctl itself.
    auto it = std::find_if(done_.begin(), done_.end(), [&](const urb& u) { return u.client.get() == client; });
    if (it == done_.end()) return false;
    urb u = std::move(*it);
    done_.erase(it);
    write_field<int>(u.header.get(), offsetof(usbdevfs_urb, status), u.status);
    write_field<int>(u.header.get(), offsetof(usbdevfs_urb, actual_length), static_cast<int>(u.actual));
    if (!u.in_data.empty()) {
        const std::size_t at = u.type == USBDEVFS_URB_TYPE_CONTROL ? setup_size : 0;
        // The min keeps the copy within the buffer length minus the setup bytes.
        std::memcpy(u.buffer->data + at, u.in_data.data(), std::min(u.in_data.size(), u.length - at));
    }
    auto slot = resolve(arg, 0, sizeof(void*));
    umockdev_ioctl_data_set_ptr(slot.get(), 0, u.header.get());
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
}

long usbfs_bridge::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error) {
    const std::uintptr_t address = arg_value(arg);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const urb& u) { return u.client.get() == client && u.address == address; });
    // Only pending URBs can be discarded. A discarded URB finishes -ENOENT and is still reaped
    // like any other.
    if (it == pending_.end()) {
        error = EINVAL;  // already completed: the client reaps it as it is
        return -1;
    }
    finish(it, -ENOENT);
    return 0;
}

long usbfs_bridge::open_check(UMockdevIoctlClient* client) {
    // Without a callback, every open is granted. A busy answer records the client, so its later
    // claim fails with EBUSY.
    const open_answer answer = open_check_ ? open_check_() : open_answer::granted;
    if (answer == open_answer::busy) busy_clients_.push_back(gobject_share(client));
    return static_cast<long>(answer);
}

long usbfs_bridge::claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error) {
    // Only interface 0 exists.
    if (read_pointee<unsigned>(arg) != 0) {
        error = ENOENT;
        return -1;
    }
    if (std::ranges::any_of(busy_clients_, [&](const auto& c) { return c.get() == client; })) {
        error = EBUSY;  // as when another program holds the interface
        return -1;
    }
    // umockdev does not say reliably when a client process dies, so the
    // newest claimer takes over and whatever an older one left is dropped:
    // its pending IN transfer must not swallow the new client's replies.
    if (owner_.get() != client) {
        forget_other_clients(client);
        owner_ = gobject_share(client);
    }
    // on_claim runs on every successful claim, including a repeat claim by the current owner.
    device_.on_claim();
    return 0;
}

long usbfs_bridge::release(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error) {
    // Only the current owner may release.
    if (read_pointee<unsigned>(arg) != 0 || owner_.get() != client) {
        error = EINVAL;
        return -1;
    }
    owner_.reset();
    if (!vanished_) device_.on_release();
    return 0;
}

long usbfs_bridge::clear_halt(UMockdevIoctlData* arg, int& error) {
    // The argument names an endpoint address, for example 0x81.
    const auto endpoint = static_cast<std::uint8_t>(read_pointee<unsigned>(arg));
    if (endpoint != ep_in && endpoint != ep_out) {
        error = ENOENT;
        return -1;
    }
    const xfer_status s = device_.clear_halt(endpoint);
    if (s == xfer_status::disconnected) vanish();
    // Clearing a halt may let waiting IN URBs receive data.
    serve_pending_in();
    if (s == xfer_status::ok) return 0;
    // status_of is negative, so a stall yields error EPIPE.
    error = -status_of(s);
    return -1;
}

long usbfs_bridge::reset(int& error) {
    // Cuts off every client's pending URBs with -ENOENT and reruns on_claim, then fails with
    // ENODEV if the device has vanished.
    finish_all_pending(-ENOENT);
    device_.on_claim();
    if (!vanished_) return 0;
    error = ENODEV;
    return -1;
}

void usbfs_bridge::vanish() {
    // Idempotent, so on_vanish_ runs at most once.
    if (vanished_) return;
    vanished_ = true;
    finish_all_pending(-ENODEV);
    if (on_vanish_) on_vanish_();
}

void usbfs_bridge::forget_client(UMockdevIoctlClient* client) {
    auto of_client = [&](const urb& u) { return u.client.get() == client; };
    pending_.remove_if(of_client);
    done_.remove_if(of_client);
    std::erase_if(blocked_reapers_, [&](const auto& c) { return c.get() == client; });
    if (owner_.get() == client) owner_.reset();
}

// Leaves busy_clients_ and owner_ alone, because claim() replaces the owner itself.
void usbfs_bridge::forget_other_clients(UMockdevIoctlClient* keep) {
    auto other = [&](const urb& u) { return u.client.get() != keep; };
    pending_.remove_if(other);
    done_.remove_if(other);
    std::erase_if(blocked_reapers_, [&](const auto& c) { return c.get() != keep; });
}

void usbfs_bridge::forget_disconnected() {
    // Also clears busy entries and the owner when they belong to disconnected clients.
    auto gone = [](UMockdevIoctlClient* c) { return !umockdev_ioctl_client_get_connected(c); };
    pending_.remove_if([&](const urb& u) { return gone(u.client.get()); });
    done_.remove_if([&](const urb& u) { return gone(u.client.get()); });
    std::erase_if(blocked_reapers_, [&](const auto& c) { return gone(c.get()); });
    std::erase_if(busy_clients_, [&](const auto& c) { return gone(c.get()); });
    if (owner_ && gone(owner_.get())) owner_.reset();
}

void usbfs_bridge::wake_blocked_reapers() {
    // Each parked reaper leaves the list when its reap succeeds, when its memory faults, or when
    // the device has vanished, in which case it first gets ENODEV.
    std::erase_if(blocked_reapers_, [&](const auto& c) {
        try {
            if (reap(c.get(), umockdev_ioctl_client_get_arg(c.get()))) return true;
        } catch (const client_fault&) {
            return true;
        }
        if (vanished_) umockdev_ioctl_client_complete(c.get(), -1, ENODEV);
        return vanished_;
    });
}

// Only while there is something to reap, even after the device vanished:
// libusb takes POLLERR, not a failing reap, as the end of a device, and a
// FIFO cannot signal POLLERR to a reader that is its own writer. A client
// kept polling would spin; its next submit fails with ENODEV instead.
void usbfs_bridge::update_readiness() { readiness_.set_ready(!done_.empty()); }

}  // namespace kremu
