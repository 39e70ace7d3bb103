#pragma once

// A still-current check that belongs to the interface thread, made callable
// from a job on the database's worker: the worker asks the interface thread
// and waits for its answer, so the check sees the interface's state between
// the job's steps while the job's transaction stays open.
//
// The interface thread is free while it awaits the job, so it answers at
// once. The one case in which it cannot answer is while it closes the
// database (close() and the destructor wait for the worker): the check then
// answers false, which rolls the job back, instead of both threads waiting
// for each other.
// Unlike StillAliveCheck (graph/still_alive.h), a flag, it asks what only the interface thread may read.

#include <QMetaObject>

#include <functional>
#include <memory>

namespace veltrane {

class AppDatabase;

class InterfaceCheck {
public:
    // An empty `check` gives an empty function(): nothing to ask.
    InterfaceCheck(AppDatabase &database, std::function<bool()> check);
    // Stops the asking: a question still queued is dropped unanswered.
    ~InterfaceCheck();
    InterfaceCheck(const InterfaceCheck &) = delete;
    InterfaceCheck &operator=(const InterfaceCheck &) = delete;

    // The function to hand to the job (empty when there is no check): each
    // call waits for a fresh answer. It may outlive this object; it then
    // answers false.
    const std::function<bool()> &function() const { return m_function; }

    // For the checks between the steps of a long job that a final call of
    // function() decides anyway (a still-current check, once false, stays
    // false): each call puts the question to the interface thread unless one
    // is still open, and answers at once, false once an answer was false.
    // So the job stops early without waiting for the interface thread at
    // every step. A failure of the check is rethrown by the next call.
    const std::function<bool()> &early() const { return m_early; }

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::function<bool()> m_function;
    std::function<bool()> m_early;
    QMetaObject::Connection m_closed;
};

} // namespace veltrane
