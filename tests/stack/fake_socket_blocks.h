// Control blocks over socket records of the test's own: the inpcb socket
// operations reach a FakeSocket, and FakeBlocks keeps a control-block list
// of its own and the sockets behind its blocks. The list lock is held from
// start to finish, as the inpcb calls under test expect.
#pragma once

#include <memory>
#include <vector>

#include "lib/stack/inet/inpcb.h"
#include "lib/stack/kern/lock.h"

namespace stacktest {

// The tests' own socket record, reached only through the ops.
struct FakeSocket {
    int options = 0;
    int type = 1;
    int family = 2;
    Kstn::System::Net::inpcb* block = nullptr;
    int released = 0;
};

inline FakeSocket* fake(const Kstn::System::Net::socket* so) {
    return reinterpret_cast<FakeSocket*>(const_cast<Kstn::System::Net::socket*>(so));
}

inline void install_fake_socket_ops() {
    using Kstn::System::Net::socket;
    Kstn::System::Net::inpcb_socket_ops ops{};
    ops.options = [](const socket* so) { return fake(so)->options; };
    ops.type = [](const socket* so) { return fake(so)->type; };
    ops.family = [](const socket* so) { return fake(so)->family; };
    ops.attach = [](socket* so, Kstn::System::Net::inpcb* b) { fake(so)->block = b; };
    ops.release = [](socket* so) {
        fake(so)->block = nullptr;
        fake(so)->released += 1;
    };
    Kstn::System::Net::inpcb_set_socket_ops(ops);
}

class FakeBlocks {
public:
    using free_function = void (*)(Kstn::System::Net::inpcb*);

    // Installs the ops, makes the list and takes its lock.
    bool start(const char* name, int capacity, free_function free) {
        install_fake_socket_ops();
        free_ = free;
        if (!Kstn::System::Net::inpcb_list_init(&list, name, capacity, 512, false)) return false;
        started_ = true;
        Kstn::System::Net::stack_lock(&list.lock);
        return true;
    }
    // Frees every block left (with the free function given to start) and
    // the list.
    void finish() {
        if (!started_) return;
        while (list.all) {
            Kstn::System::Net::inpcb* b = list.all;
            Kstn::System::Net::stack_lock(&b->lock);
            free_(b);
        }
        Kstn::System::Net::stack_unlock(&list.lock);
        Kstn::System::Net::inpcb_list_destroy(&list);
        started_ = false;
    }
    // A new socket and its block (block null and *error set when the
    // allocation failed).
    FakeSocket* make(int options, int type, int family, int* error) {
        sockets.push_back(std::make_unique<FakeSocket>());
        FakeSocket* s = sockets.back().get();
        s->options = options;
        s->type = type;
        s->family = family;
        *error = Kstn::System::Net::inpcb_alloc(reinterpret_cast<Kstn::System::Net::socket*>(s), &list, "test");
        return s;
    }

    Kstn::System::Net::inpcb_list list;
    std::vector<std::unique_ptr<FakeSocket>> sockets;

private:
    free_function free_ = nullptr;
    bool started_ = false;
};

}  // namespace stacktest
