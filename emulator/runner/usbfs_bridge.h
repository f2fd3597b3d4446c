#pragma once
// The kernel's usbfs, as far as libusb uses it, in front of one usb_function:
// answers the ioctls that umockdev forwards from client processes. URBs are
// completed by the device model and handed back when the client reaps them.
//
// umockdev calls the handler on its own worker thread. One mutex (in the
// gate) serialises the calls and detach(); the main thread touches the
// device only after detach().
#include <umockdev.h>

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "gobject_ptr.h"
#include "open_check.h"
#include "readiness_fifo.h"
#include "usb_function.h"

namespace kremu {

class usbfs_bridge {
public:
    usbfs_bridge(usb_function& device, readiness_fifo& readiness, bool high_speed);
    ~usbfs_bridge();
    usbfs_bridge(const usbfs_bridge&) = delete;
    usbfs_bridge& operator=(const usbfs_bridge&) = delete;

    // Routes the ioctls of handler's clients here, until detach().
    void connect(UMockdevIoctlBase* handler);
    // From now on clients find the device gone (ENODEV). umockdev's worker
    // thread outlives the testbed, so this is what makes it safe to destroy
    // the bridge, the device and the testbed; the destructor calls it too.
    void detach();

    // Runs once, under the lock, on the worker thread, when the device
    // reports that it has vanished.
    void on_vanish(std::function<void()> callback) { on_vanish_ = std::move(callback); }
    // Answers the open guard's question, under the lock.
    void on_open_check(std::function<open_answer()> callback) { open_check_ = std::move(callback); }

private:
    struct urb;
    struct gate;
    using urb_list = std::list<urb>;

    static gboolean on_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer gate);
    static void release_gate(gpointer gate, GClosure*);
    void handle(UMockdevIoctlClient* client);
    long dispatch(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg, int& error);

    long submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error);
    void run_control(urb_list::iterator it);
    void run_bulk_out(urb_list::iterator it);
    bool reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    long discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error);
    long open_check(UMockdevIoctlClient* client);
    long claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error);
    long release(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error);
    long clear_halt(UMockdevIoctlData* arg, int& error);
    long reset(int& error);

    void serve_pending_in();
    void complete(urb_list::iterator it, xfer_status s, std::vector<std::uint8_t> in_data = {});
    void finish(urb_list::iterator it, int status, std::vector<std::uint8_t> in_data = {});
    void finish_all_pending(int status);
    static int status_of(xfer_status s);
    void vanish();
    void forget_client(UMockdevIoctlClient* client);
    void forget_other_clients(UMockdevIoctlClient* keep);
    void forget_disconnected();
    void wake_blocked_reapers();
    void update_readiness();

    usb_function& device_;
    readiness_fifo& readiness_;
    bool high_speed_;
    std::function<void()> on_vanish_;
    std::function<open_answer()> open_check_;
    gulong signal_id_ = 0;
    gobject_ptr<UMockdevIoctlBase> handler_;
    gate* gate_ = nullptr;  // owned by the signal connection

    urb_list pending_;  // IN transfers the device has not answered yet
    urb_list done_;     // completed, in completion order, waiting to be reaped
    std::vector<gobject_ptr<UMockdevIoctlClient>> blocked_reapers_;
    std::vector<gobject_ptr<UMockdevIoctlClient>> busy_clients_;  // opened while the token was busy
    gobject_ptr<UMockdevIoctlClient> owner_;  // the latest process to claim the interface
    bool vanished_ = false;
};

}  // namespace kremu
