#pragma once
// A seam for tests of full and failing disks: armed, it makes a chosen write
// (or creation of a temporary file) of the helper's file-writing layer fail
// with an errno of the test's choice, as ENOSPC or EIO from the disk would.
// The product never arms it; unarmed, a write pays one relaxed atomic load.
//
// Process-wide and thread-safe. Arm it only while no other test writes files
// in the same process; disarming clears the plans of both steps.

namespace lumivar {

enum class WriteStep {
  createTemp,  // TempFile::create
  write,       // every write(2) of TempFile::write and of a direct write
};

// From now on the nth call at step (1 = the next one) fails with err; with
// repeat, every later call at that step fails too. Replaces an earlier plan
// for the same step; the other step's plan stays.
void armWriteFault(WriteStep step, int nth, int err, bool repeat = false);
void disarmWriteFault();

// For the write layer: the errno that this call at step must fail with, or 0.
int writeFault(WriteStep step);

}  // namespace lumivar
