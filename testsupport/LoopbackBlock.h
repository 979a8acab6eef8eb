#pragma once
// A block of loopback addresses (127.a.b.0/24) that no other process uses
// while this one runs: for peers that must listen on a fixed port, such as
// 25, beside the peers of other tests running at the same time.
#include <string>

namespace qmtest {

// "127.a.b.", the same for the whole process: claimed on first use, held
// until the process ends. A peer that a crashed test left behind on the
// block is named by the port checks of the next claimant's peers.
const std::string& OwnLoopbackBlock();

// Claims the first free block from the `firstTry`-th on (counted round the
// 16,384 blocks) for the rest of the process and answers its "127.a.b.".
std::string ClaimLoopbackBlock(unsigned firstTry);

// The block's address ending in `n` (1..254).
std::string OwnLoopbackAddress(int n);

} // namespace qmtest
