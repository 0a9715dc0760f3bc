// A caller's way to end a long computation early. The engine asks the check only where stopping
// leaves everything consistent (between Newton iterations, and while a batch waits for its
// workers) and only on the thread that called into the engine, never on a worker: a batch
// passes its answer on to its workers through a flag of its own, which their Newton iterations
// read. True means stop: the computation ends at that point and says that it was stopped; what
// made the check answer true (a pending signal's exception, say) is the caller's to report. An
// empty check never stops.
#pragma once

#include <functional>

namespace fluxweave {

using StopCheck = std::function<bool()>;

} // namespace fluxweave
