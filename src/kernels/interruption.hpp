// How a long kernel lets its caller stop it. Every few milliseconds of work the kernel asks
// the caller's poll whether to go on; the kernel knows nothing of who answers (the module
// answers from Python's pending signals, so Ctrl-C ends a long call; the fuzz target never
// stops). Nothing else changes: without a stop, every value is the one an unpolled loop gives.
#pragma once

#include <cstdint>
#include <exception>

namespace vumo {

// Thrown out of a kernel whose poll asked it to stop; what it wrote so far is incomplete.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

struct InterruptPoll {
    // Whether the caller asks the kernel to stop; null for a poll that never stops it.
    bool (*stop_requested)() = nullptr;

    // Throws Interrupted when the caller asks to stop.
    void check() const {
        if (stop_requested != nullptr && stop_requested()) {
            throw Interrupted{};
        }
    }
};

// Polls once every `steps_per_poll` calls of step(), for loops whose steps cost about the same.
struct PollEvery {
    const InterruptPoll& poll;
    std::int64_t steps_per_poll;
    std::int64_t steps_left = steps_per_poll;

    void step() {
        if (--steps_left == 0) {
            steps_left = steps_per_poll;
            poll.check();
        }
    }
};

// Calls work(begin, end) over [first, last) in pieces of at most `piece` and polls after each,
// for loops that should run uninterrupted (vectorised) between polls.
template <class Work>
void in_pieces(std::int64_t first, std::int64_t last, std::int64_t piece, const InterruptPoll& poll,
               Work work) {
    for (std::int64_t begin = first; begin < last;) {
        const std::int64_t end = last - begin > piece ? begin + piece : last;
        work(begin, end);
        poll.check();
        begin = end;
    }
}

}  // namespace vumo
