/*
 * Keeps a per-thread chain of pending exceptions, linked through outer_, and raises the innermost
 * one when the same handler and record objects come by.
 */
#include "replayed_failure.hpp"

#include <utility>

#include <pyext/error.hpp>

namespace scribalt::py {

namespace {

// Touched with the GIL held, by the thread that owns it.
thread_local ReplayedFailure* innermost = nullptr;

}  // namespace

ReplayedFailure::ReplayedFailure(PyObject* handler, PyObject* record, pyext::Ref failure) noexcept
    : handler_(handler),
      record_(record),
      failure_(std::move(failure)),
      outer_(innermost)
{
    innermost = this;
}

ReplayedFailure::~ReplayedFailure() { innermost = outer_; }

void raise_replayed_failure(PyObject* handler, PyObject* record)
{
    ReplayedFailure* replay = innermost;
    if (!replay || replay->handler_ != handler || replay->record_ != record || !replay->failure_)
        return;
    // Moving the failure out spends the scope: the null test above then lets a later emit()
    // through.
    pyext::raise_again(std::move(replay->failure_));
}

}  // namespace scribalt::py
