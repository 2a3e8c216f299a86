// Keeps the payment journal of one paid call from the call's observer: the attempt is
// admitted as "sent" when its terms are known and nothing is signed yet, and its
// outcome is recorded when the call settles or fails after the paid request.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>
#include <string>

#include "quarnel/sdk/client.h"
#include "quarnel/journal/journal.h"

namespace quarnel::journal {

// The observer of one paid call. At Authorizing it admits a "sent" entry (time, the
// call's reference, amount, asset, network, receiver and idempotency key),
// the amount as the canonical digits of the value signed (an amount that does not read
// refuses the call: "recording the payment: invalid amount ..."), under
// refuseRetryOfUnresolved and then `check`; an error there — the journal cannot be
// written, or the check refuses — refuses the call before anything is signed. At
// PaidRequestSent (past the last point where a cancel stops the call, just before the
// paid request goes out) it records the attempt "sent" again with the signed
// authorisation (payer, nonce, validBefore, transfer method), which every later record
// keeps; when that cannot be recorded the paid request is not sent. At Settled it
// records "settled" with
// the transaction and order id; at Failed, "failed" with whatever of them was read and
// the failure's text. Every stage is then passed on to `next` (when set), whose error
// at Authorizing refuses the call too (the admitted attempt is then recorded
// "refused"). An outcome that cannot be recorded leaves the
// attempt "sent" (unresolved), which still counts as spent. The attempt id comes from
// newAttemptID, whose error also refuses the call.
// Thread safety: the observer's copies share the attempt in progress, so make one per
// paid call; the journal is used only as Journal permits (any number of threads).
// `mayBeRetry`: the caller gave the idempotency key, so an earlier attempt may hold it;
// false for a key the library makes, which skips refuseRetryOfUnresolved.
[[nodiscard]] CallObserver recordingObserver(std::shared_ptr<Journal> journal,
                                             Journal::Check check = {}, CallObserver next = {},
                                             bool mayBeRetry = true);

// Records `entry`, an admitted attempt, once more as it is with the signed
// authorisation of `event` (a PaidRequestSent event: payer, nonce, validBefore, transfer
// method), which `entry` keeps for its later records. The record is durable before
// this returns; when it cannot be made, the attempt is recorded "refused" where the
// journal still takes it, and the error is returned so that the paid request is not
// sent.
[[nodiscard]] Result<void> recordAuthorization(Journal& journal, Entry& entry,
                                               const CallEvent& event);

// Refuses a retry that could pay twice: when `attempts` (the latest state of each)
// hold an attempt with `idempotencyKey` whose outcome is unknown ("sent" or "failed")
// and whose signed authorisation can still be used at `now` (its validBefore is
// later), a second authorisation must not be signed. Error: "payment not retried:
// attempt %s with idempotency key %s may still be paid until %s (RFC 3339); run
// `quarnel payments reconcile` to learn its outcome; nothing was signed".
// How far back refuseRetryOfUnresolved needs to see: an authorisation can be used for at
// most this long after it was signed, so a journal whose admissions check retries reads
// only this part of its history (Journal::setAdmissionReach).
inline constexpr std::chrono::seconds kRetryCheckReach{3600};

[[nodiscard]] Result<void> refuseRetryOfUnresolved(const std::vector<Entry>& attempts,
                                                   std::string_view idempotencyKey,
                                                   std::chrono::system_clock::time_point now);

// 32 lower-case hexadecimal digits from the kernel's random source (getrandom(2), 16
// bytes). Error: "could not generate a payment journal attempt id".
// Thread safety: any number of threads may call it at once.
[[nodiscard]] Result<std::string> newAttemptID();

}  // namespace quarnel::journal
