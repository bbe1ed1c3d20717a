#pragma once
// How the measurement SDK ends: one ordered shutdown (dispatch/Shutdown.h),
// run before any static object is destroyed, from the application's
// will-terminate notification (the engine observes it) or, for a process
// that ends without it, from the one early exit hook.
//
// Order:
//  1. the entry class (VUZAnalytics) stops taking calls: later calls are
//     dropped, and the first one dropped is logged;
//  2. every alarm (the engine's upload timer, the engagement timer, the
//     experiments task manager's, the reporters' and retries) is cancelled and
//     cannot be scheduled again; the stores' armed writes stop with their queues;
//  3. transfers in flight are cancelled, and none starts any more: the rows
//     they carried stay in the database and go at the next start (at most
//     sent twice, as after a kill);
//  4. the queues drain in this order (their ranks are named with the rest of
//     the process's in dispatch::shutdown::rank): the entry class's, the worker, consent,
//     identity, experiments, then the reporters', the monitor's and the
//     stores'; all of it within one time bound (dispatch::shutdown::kTimeBound
//     of real time). What has not started when it passes is skipped, counted
//     and logged; nothing queued later runs;
//     The entry class's and the worker's queues drain until
//     VUZShutdownSettleSeconds before the bound's end (at most half of what
//     is left); then the latest call of each kind of user choice that they
//     left unapplied is applied on the closed worker queue (a reset first,
//     then each kind's latest call made after it: VUZLatestCall.h), so that
//     the end never drops a user's choice that would outlive it;
//  5. the database closes, and the stores write what they still hold;
//  6. then the exit goes on.
//
// What shutdown does to each kind of queued work:
//
// | work                                              | shutdown         |
// |---------------------------------------------------|------------------|
// | a call of the entry class after the start of it   | skip (logged)    |
// | an entry call queued before it (event, property)  | finish in bound  |
// | a user's choice queued before it (a reset, the    | finish in bound, |
// |  user ID, ad personalization, default parameters, |  or its kind's   |
// |  the session timeout) that the bound left         |  latest applied  |
// |                                                   |  after the drain |
// |                                                   |  (a reset first) |
// | the start of analytics queued before it           | finish in bound  |
// |                                                   |  (what it makes  |
// |                                                   |  drains in turn) |
// | a worker item (event write, upload step, config)  | finish in bound  |
// | consent, identity, experiments queue items        | finish in bound  |
// | a monitor sample save already queued              | finish in bound  |
// | a monitor sample change the once-a-second limit   | written as the   |
// |  holds back (its armed write)                     |  monitor drains  |
// | the event road's retry after the disk refused     | cancelled; one   |
// |  (its timer; the events waiting for it)           |  last attempt in |
// |                                                   |  the worker's    |
// |                                                   |  drain, storing  |
// |                                                   |  until its end;  |
// |                                                   |  the rest counted|
// | a persistent dictionary's retry of a refused write| skip (cancelled; |
// |                                                   |  the store's last|
// |                                                   |  write at close) |
// | a monitor line or sampled report waiting          | finish in bound  |
// | a queued item still waiting when the bound passes | skip (counted)   |
// | an event logged before it and not stored by then  | skip (counted    |
// |  (its entry call or its place on the worker's     |  and logged, in  |
// |  road skipped, its commit cut off by the exit)    |  events)         |
// | work queued on a drained queue afterwards         | skip (counted)   |
// | the item running when the bound passes            | hold the exit    |
// | an alarm or timer that has not fired              | skip (cancelled) |
// | a transfer in flight                              | skip (cancelled; |
// |                                                   |  rows stay)      |
// | an installations request in flight (registration, | skip (cancelled; |
// |  token, deletion; its completion on the session's |  left unanswered:|
// |  own queue does nothing once the end has begun)   |  the next start  |
// |                                                   |  asks again)     |
// | a store's last write, the database's close        | hold the exit    |
// | the event bound's armed drop report               | finish now (the  |
// |                                                   |  drops are told  |
// |                                                   |  at the timers'  |
// |                                                   |  stage; none is  |
// |                                                   |  armed after)    |
// | the monitor's armed report of lines not written   | finish now (told |
// |                                                   |  at the timers'  |
// |                                                   |  stage and again |
// |                                                   |  before its queue|
// |                                                   |  drains; none is |
// |                                                   |  armed after)    |
// | the persisted config's armed synchronize          | skip (cancelled; |
// |                                                   |  its store writes|
// |                                                   |  at the close)   |
// | a purchase report on a global queue               | runs; its events |
// |                                                   |  are dropped (see|
// |                                                   |  below)          |
// | SDK work put on the main queue                    | skip (never runs;|
// |                                                   |  see below for an|
// |                                                   |  exit() from     |
// |                                                   |  another thread) |
// | SDK work put on a global queue                    | see below        |
//
// The main and global queues are not closed. The main queue: the shutdown
// runs on the main thread, after its run loop has ended (will-terminate is
// posted then) or in the exit hook; only that thread drains the main queue,
// so nothing queued on it from then on runs, and the shutdown cannot wait
// for it without waiting for itself. An exit() called on another thread
// runs the shutdown on that thread while the main thread's loop goes on: the
// main queue is then still drained during the end, and SDK work on it runs
// beside the shutdown. Nothing it reads is destroyed by the exit (no static
// of the SDK has an exit-time destructor), and what it queues on the SDK's
// own queues once they closed is skipped as any late work. The global queues are shared with the
// rest of the process (transfers, the host's plugins) and keep their threads
// through the exit, so closing them would strand others' work: the SDK puts
// on them only completions handing a caller its value (user properties,
// session ID), which read nothing of the SDK's state; the purchase reports,
// which hold their reporter and whose events the entry class drops once the
// shutdown has begun; and the event bound's report, which the shutdown tells
// early and disarms.
// Work of the SDK that reads its state belongs on one of the SDK's own
// serial queues, which the shutdown closes.
//
// "hold the exit" waits at most dispatch::shutdown::kHoldBound more seconds;
// running work that outlives even that is reported as a fault and the exit
// goes on.

#include <chrono>
#include <string_view>

#include "dispatch/Shutdown.h"

// The time kept at the end of the bound for the user choices the drains left.
inline constexpr double VUZShutdownSettleSeconds = 0.4;
// The deadline up to which the entry class's and the worker's queues drain.
std::chrono::steady_clock::time_point VUZShutdownDrainDeadline(const dispatch::shutdown::Budget& budget);

// Runs the shutdown (once; later calls wait for it and return).
void VUZShutdownMeasurement();

// Whether the shutdown has begun: entry points drop calls from then on.
bool VUZShutdownHasBegun();

// Logs the first call dropped because the shutdown has begun (level 4);
// later drops are only counted.
void VUZShutdownNoteDroppedCall(std::string_view what);

// Events whose logging call returned before the shutdown began and that it
// will not store: skipped when its time bound passed (in an entry call or on
// the worker's road, where one work item may stand for many events or for
// none), or held by a work item still running when the exit ended the
// process under it and not yet committing (that item stores none of them).
// Counted in events by whoever lets them go, once the shutdown has begun
// (nothing is counted before: a process's count starts at zero).
void VUZShutdownNoteEventsNotKept(std::size_t events);
// Once every queue has drained: adds the events still holding a place in the
// event bound (no queue will take them up now), logs the total at level
// error when there are any ("Measurement is shutting down: N events logged
// before it began were not stored (its time bound passed first)") and
// answers it.
std::size_t VUZShutdownTellEventsNotKept(std::size_t stillWaiting);
// Starts the count again, for a test process whose shutdown has been
// forgotten (dispatch::shutdown::resetForTesting) and runs again. Not a step
// of the run: counted from the moment the shutdown has begun, a reset at
// its first step would forget what was let go before it.
void VUZShutdownResetEventsNotKept();
