#pragma once
// Where the time of each picture goes on its way through the host, for the end-to-end benchmark: when the
// environment variable MARROWKITE_STAGE_TIMES names a file, every stage appends one line to it, with times
// on the steady clock in nanoseconds (the clock the capture stamps its pictures with). Unset, nothing is
// measured or written and each call returns at once.
//
// Lines, fields separated by one blank:
//   grab <pts> <grab start> <grab end> <conversion end> <rows read and converted>
//   skipped <tick>                 a changed screen found every picture of the pool still held
//   fed <pts> <submitted> <taken>  a picture handed to the encoder's thread, and when that thread took it
//   replaced <pts>                 a picture waiting for the encoder gave way to a newer one
//   encoded <pts> <encode start> <encode end> <handed to the engine> <rtp timestamp> <bytes> <key>
//   refused <pts>                  the engine did not take an encoded picture
// <pts> is the time stamp a picture carries to the encoder: a grab's is the time of its tick, which the
// encoder may see moved on by a millisecond (pictures reach it at least 1 ms apart).
#include <cstddef>
#include <cstdint>

namespace mk::stage_times {

bool enabled();
void grab(int64_t pts, int64_t grabStart, int64_t grabEnd, int64_t conversionEnd, int rows);
void skipped(int64_t tick);
void fed(int64_t pts, int64_t submitted, int64_t taken);
void replaced(int64_t pts);
void encoded(int64_t pts, int64_t encodeStart, int64_t encodeEnd, int64_t handedOver, uint32_t rtpTimestamp,
             size_t bytes, bool keyframe);
void refused(int64_t pts);

}  // namespace mk::stage_times
