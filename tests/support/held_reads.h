// Reads that hang as on a dead network mount, for the file managers' module tests: a
// program linking held_reads.cpp (and exporting its symbols) holds every pread of a file
// whose name begins "held" while the reads are closed.
#pragma once

#include <chrono>

namespace sv::test {

// Opens (true) or closes (false) the reads; opening wakes every held one.
void heldReadsSet(bool open);
// Until count reads are held; false when timeout passes first.
bool heldReadsWait(int count, std::chrono::milliseconds timeout);

}  // namespace sv::test
