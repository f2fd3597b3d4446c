#pragma once
// Owning pointers for GObjects: the reference is dropped with g_object_unref.
#include <glib-object.h>

#include <memory>

namespace kremu {

struct gobject_unref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};

template <typename T>
using gobject_ptr = std::unique_ptr<T, gobject_unref>;

// Takes a reference of its own on an object the caller only borrows.
template <typename T>
gobject_ptr<T> gobject_share(T* object) {
    return gobject_ptr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

}  // namespace kremu
