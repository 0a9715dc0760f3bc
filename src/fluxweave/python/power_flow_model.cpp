// PowerFlowModel: a loaded network with its solver state, as Python sees it.
//
// Every instance method runs in this order: bind the arguments, check the calling thread, take
// the borrow, convert the arguments, run the body, release the borrow, return or raise. Static
// methods skip the thread check and the borrow.
#include "fluxweave/python/binding.hpp"
#include "fluxweave/python/classes.hpp"

#include <array>

#include "fluxweave/batch/thread_pool.hpp"
#include "fluxweave/fault.hpp"
#include "fluxweave/model/model.hpp"
#include "fluxweave/model/run_batch.hpp"
#include "fluxweave/python/batch_arguments.hpp"
#include "fluxweave/python/file_text.hpp"

namespace fluxweave::python {

namespace {

using model::LoadError;
using model::LoadOptions;
using model::ModelRecord;

// Passed to check_owner_thread together with the object's owner and borrow flag.
constexpr const char* type_path = "fluxweave::python::PowerFlowModel";

// The native part of each PowerFlowModel object: the loaded record, plus the two guards that every
// instance method consults, the owner first and then the borrow.
struct ModelState {
    // Owned; freed with the object, on whichever thread drops it.
    explicit ModelState(std::unique_ptr<ModelRecord> made) : record(std::move(made)) {}

    // Set once at construction from the loaded record; the instance methods dereference it without
    // a null test.
    std::unique_ptr<ModelRecord> record;
    BorrowFlag borrow; // free when the object is made
    OwnerThread owner; // the creating thread, or in a forked child the thread that forked
};

// Reaches the ModelState stored inside the Python object; every instance method starts here
// through with_model.
ModelState& state_of(PyObject* self) {
    return native_state<ModelState>(self);
}

// Steps 2 to 6 of an instance method; `body` converts its arguments and does the work.
template <class Body> PyObject* with_model(PyObject* self, Borrow kind, Body&& body) {
    // The owner check comes before the borrow, so a call from a thread that does not own the model
    // fails without touching the flag. The check also receives the flag, which OwnerThread::check
    // reads to tell whether a call was under way when the process forked.
    ModelState& state = state_of(self);
    if (!check_owner_thread(state.owner, state.borrow, type_path)) {
        return nullptr;
    }
    // The guard outlives the body's call, so the borrow stays held while the result object is
    // built.
    BorrowGuard guard;
    // The flag refuses a shared borrow while an exclusive one is held, and an exclusive borrow
    // while any borrow is held. For example, if solve_batch's argument conversion runs Python code
    // that calls voltage_mag on this same model, that inner call fails.
    if (!guard.acquire(state.borrow, kind)) {
        return nullptr;
    }
    // The body receives the record by reference. A null return from the body carries the Python
    // error that the body set.
    return guarded([&] { return body(*state.record); });
}

// A model may be dropped on any thread, and quietly: nothing its record holds is bound to a thread
// (buses, Y-bus, solver caches, and a batch pool whose workers any thread may join), and the
// last reference often goes away where the user sent nothing (a reference cycle that the garbage
// collector breaks on whichever thread it runs). No call can be running on it: a call holds a
// reference.
void model_dealloc(PyObject* self) {
    free_native_object<ModelState>(self);
}

// Builds a new PowerFlowModel around a loaded record; the OwnerThread inside ModelState is
// default-constructed, so it records the thread running this call as the owner.
PyObject* new_model_object(std::unique_ptr<ModelRecord> record) {
    return new_native_object<ModelState>(power_flow_model_type(), std::move(record));
}

// ---- from_pgm_json ------------------------------------------------------------------------

constexpr std::array<const char*, 6> from_pgm_json_names = {"path",     "backend",   "tol",
                                                            "max_iter", "s_base_va", "freq_hz"};
// bind_arguments fills bound in the order of these names, so bound[i] below is the argument named
// from_pgm_json_names[i].
const Params from_pgm_json_params{"PowerFlowModel.from_pgm_json", from_pgm_json_names, 1};

// Static method: there is no self, and so no owner check or borrow; the model it returns is made
// by the calling thread.
PyObject* from_pgm_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 6> bound{}; // borrowed
    if (!bind_arguments(from_pgm_json_params, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    std::string_view path;
    LoadOptions options;
    // Only supplied arguments are converted: an omitted one leaves bound[i] null and the
    // LoadOptions default in place. The first failing conversion ends the chain through the
    // short-circuit of ||.
    if (!convert_str(bound[0], "path", path) ||
        (bound[1] && !convert_str(bound[1], "backend", options.backend)) ||
        (bound[2] && !convert_f64(bound[2], "tol", options.tol)) ||
        (bound[3] && !convert_u64(bound[3], "max_iter", options.max_iter)) ||
        (bound[4] && !convert_f64(bound[4], "s_base_va", options.s_base_va)) ||
        (bound[5] && !convert_f64(bound[5], "freq_hz", options.freq_hz))) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        // A signal that interrupts the file read runs the interpreter's handlers here (this is
        // the thread that holds the interpreter lock); when one raises (KeyboardInterrupt for
        // Ctrl-C), the read ends, releasing what it read, and that exception is the call's.
        auto read = read_utf8_file(path, signal_handler_raised);
        // Index 2 is ReadInterrupted: the handlers' exception is already pending, so nothing is
        // raised over it.
        if (read.index() == 2) {
            return nullptr; // the handlers' exception is set
        }
        // File-system and UTF-8 errors become a RuntimeError prefixed with the path, for example
        // "reading net.json: " followed by the system's text.
        if (read.index() == 1) {
            raise_with_text(PyExc_RuntimeError,
                            "reading " + std::string(path) + ": " + std::get<1>(read));
            return nullptr;
        }
        // The loader receives the path as well as the text, and its variant holds either a record
        // or a LoadError.
        auto loaded = model::load_model(path, std::move(std::get<0>(read)), options);
        // A LoadError of kind Value raises ValueError; every other kind raises RuntimeError, each
        // with the loader's message.
        if (auto* error = std::get_if<LoadError>(&loaded)) {
            raise_with_text(error->kind == LoadError::Kind::Value ? PyExc_ValueError
                                                                  : PyExc_RuntimeError,
                            error->message);
            return nullptr;
        }
        // The new object's owner is the thread that ran from_pgm_json.
        return new_model_object(std::move(std::get<std::unique_ptr<ModelRecord>>(loaded)));
    });
}

// ---- n_nodes ------------------------------------------------------------------------------

PyObject* get_n_nodes(PyObject* self, void*) {
    // A shared borrow: reading the bus count can overlap other shared reads, but not solve, reset
    // or a batch, which take the exclusive borrow.
    return with_model(self, Borrow::Shared,
                      [](ModelRecord& m) { return PyLong_FromSize_t(m.buses.size()); });
}

// ---- bus_index_for_mrid -------------------------------------------------------------------

constexpr std::array<const char*, 1> mrid_names = {"mrid"};
const Params mrid_params{"PowerFlowModel.bus_index_for_mrid", mrid_names, 1};

PyObject* bus_index_for_mrid(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    std::array<PyObject*, 1> bound{}; // borrowed
    if (!bind_arguments(mrid_params, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    // Unlike from_pgm_json, mrid is converted inside the body, after the owner check and the
    // shared borrow.
    return with_model(self, Borrow::Shared, [&](ModelRecord& m) -> PyObject* {
        std::string_view mrid;
        if (!convert_str(bound[0], "mrid", mrid)) {
            return nullptr;
        }
        // An empty map gives None at once, without copying mrid into a std::string key.
        if (m.mrid_bus_index.empty()) {
            Py_RETURN_NONE;
        }
        // The map is keyed by std::string, so the view is copied for the lookup and matched
        // exactly as given.
        const auto found = m.mrid_bus_index.find(std::string(mrid));
        if (found == m.mrid_bus_index.end()) {
            Py_RETURN_NONE;
        }
        return PyLong_FromUnsignedLongLong(found->second);
    });
}

// ---- solve, reset -------------------------------------------------------------------------

PyObject* solve(PyObject* self, PyObject*) {
    // Pending signals are acted on between Newton iterations, and only on the main thread (the
    // check runs no handler elsewhere): Ctrl-C ends a long solve with KeyboardInterrupt. The
    // model then shows the voltages of the last update, no solution; the caches are complete
    // (the first update built them), and the next solve starts again from the loaded buses.
    return with_model(self, Borrow::Exclusive, [](ModelRecord& m) -> PyObject* {
        // signal_handler_raised is the stop callback that the solver polls; a handler that raises
        // turns into a Stopped failure.
        const auto failure = model::solve_model(m, signal_handler_raised);
        if (!failure) {
            Py_RETURN_NONE;
        }
        // For Stopped, the handler's exception is already pending; raising RuntimeError here would
        // replace it.
        if (failure->kind == model::SolveFailure::Kind::Stopped) {
            return nullptr; // the signal handler's exception is set
        }
        raise_with_text(PyExc_RuntimeError, failure->message);
        return nullptr;
    });
}

// Exclusive, like solve, because it changes the record: no other borrow may be held while the
// caches are emptied.
PyObject* reset(PyObject* self, PyObject*) {
    return with_model(self, Borrow::Exclusive, [](ModelRecord& m) -> PyObject* {
        model::reset_model(m);
        Py_RETURN_NONE;
    });
}

// ---- solve_batch, solve_batch_scaled ------------------------------------------------------
// The exclusive borrow is held from before the conversion: Python code that the conversion runs
// (a sequence's iteration, an item's __index__ or __float__) cannot reach this model meanwhile.

constexpr std::array<const char*, 2> solve_batch_names = {"scenarios", "threads"};
const Params solve_batch_params{"PowerFlowModel.solve_batch", solve_batch_names, 1};

// Binding happens before with_model; conversion happens inside it, under the exclusive borrow.
PyObject* solve_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 2> bound{}; // borrowed
    if (!bind_arguments(solve_batch_params, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    // After conversion, scenarios is moved into run_batch, while threads stays empty when the
    // caller passed None or nothing.
    return with_model(self, Borrow::Exclusive, [&](ModelRecord& m) -> PyObject* {
        std::vector<batch::Scenario> scenarios;
        std::optional<std::uint64_t> threads;
        if (!convert_scenarios(bound[0], "scenarios", scenarios) ||
            !convert_threads(bound[1], "threads", threads)) {
            return nullptr;
        }
        // batch_result_list either builds the list or sets the error; its null return passes
        // straight through with_model.
        return batch_result_list(
            model::run_batch(m, std::move(scenarios), threads, signal_handler_raised));
    });
}

constexpr std::array<const char*, 2> solve_batch_scaled_names = {"scales", "threads"};
const Params solve_batch_scaled_params{"PowerFlowModel.solve_batch_scaled",
                                       solve_batch_scaled_names, 1};

// The same path as solve_batch, except that the scales vector is handed to run_batch_scaled as an
// lvalue rather than moved.
PyObject* solve_batch_scaled(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    std::array<PyObject*, 2> bound{}; // borrowed
    if (!bind_arguments(solve_batch_scaled_params, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    return with_model(self, Borrow::Exclusive, [&](ModelRecord& m) -> PyObject* {
        std::vector<double> scales;
        std::optional<std::uint64_t> threads;
        if (!convert_scales(bound[0], "scales", scales) ||
            !convert_threads(bound[1], "threads", threads)) {
            return nullptr;
        }
        return batch_result_list(
            model::run_batch_scaled(m, scales, threads, signal_handler_raised));
    });
}

// ---- default_threads ----------------------------------------------------------------------

PyObject* default_threads(PyObject*, PyObject*) {
    // Static: no model is involved, so there is no owner check or borrow.
    return guarded([] { return PyLong_FromSize_t(batch::default_thread_count()); });
}

// ---- accessors ----------------------------------------------------------------------------

PyObject* ybus_triplets(PyObject* self, PyObject*) {
    return with_model(self, Borrow::Shared, [](ModelRecord& m) -> PyObject* {
        const auto& rows = m.ybus.row_lists;
        // rows is indexed from 0 to n - 1 below, so its length is tested against n before any
        // indexing.
        check(rows.size() >= m.ybus.n, "index out of range: Y-bus has fewer rows than its order");
        // A first pass counts the entries, so that each list is made at its final size. For
        // example, n = 2 with rows of 3 and 2 entries gives a size of 5, and k runs from 0 to 4.
        std::size_t count = 0;
        for (std::uint64_t r = 0; r < m.ybus.n; ++r) {
            count += rows[r].size();
        }
        const auto size = static_cast<Py_ssize_t>(count);
        PyRef row = PyRef::steal(PyList_New(size));
        PyRef col = PyRef::steal(PyList_New(size));
        PyRef g = PyRef::steal(PyList_New(size));
        PyRef b = PyRef::steal(PyList_New(size));
        // If any of the four allocations fails, the call ends with the error that PyList_New set.
        if (!row || !col || !g || !b) {
            return nullptr;
        }
        // One pass over the rows fills all four lists; the first failure ends it.
        Py_ssize_t k = 0;
        // put stores at the current k of the given list; k advances only after all four lists hold
        // entry k, so the lists stay aligned by index.
        const auto put = [&k](const PyRef& list, PyObject* item) {
            // A null item means the int or float could not be made and its error is set. The
            // partly filled lists are dropped with the call; PyList_New left their unfilled slots
            // null.
            if (item == nullptr) {
                return false;
            }
            PyList_SET_ITEM(list.get(), k, item); // steals item
            return true;
        };
        for (std::uint64_t r = 0; r < m.ybus.n; ++r) {
            for (const network::YEntry& entry : rows[r]) {
                if (!put(row, PyLong_FromUnsignedLongLong(r)) ||
                    !put(col, PyLong_FromUnsignedLongLong(entry.col)) ||
                    !put(g, PyFloat_FromDouble(entry.value.real())) ||
                    !put(b, PyFloat_FromDouble(entry.value.imag()))) {
                    return nullptr;
                }
                ++k;
            }
        }
        // PyTuple_Pack takes its own references to the four lists, so the PyRefs can give up
        // theirs when the lambda returns.
        return PyTuple_Pack(4, row.get(), col.get(), g.get(), b.get());
    });
}

// What the per-bus lists read from one bus.
unsigned long long type_of(const types::Bus& bus) {
    // The enum's numeric value, which bus_spec's docstring documents as 0 Slack, 1 PV, 2 PQ.
    return static_cast<unsigned long long>(bus.bus_type);
}
double p_spec_of(const types::Bus& bus) {
    return bus.p_spec;
}
double q_spec_of(const types::Bus& bus) {
    return bus.q_spec;
}
unsigned long long zip_term_count_of(const types::Bus& bus) {
    return bus.zip_terms.size();
}
double magnitude_of(const types::Bus& bus) {
    return bus.voltage_mag;
}
double angle_of(const types::Bus& bus) {
    return bus.voltage_ang;
}
// Line-to-line kV: the product first, then the division.
double kv_of(const types::Bus& bus) {
    // For example, voltage_mag 1.02 at u_rated 10500 gives 10710 / 1000 = 10.71 kV.
    return (bus.voltage_mag * bus.u_rated) / 1000.0;
}

PyObject* bus_spec(PyObject* self, PyObject*) {
    // bus_spec and zip_term_counts read m.base_buses, whereas the three voltage lists read
    // m.buses.
    return with_model(self, Borrow::Shared, [](ModelRecord& m) {
        return tuple_of([&] { return int_list_of(m.base_buses, type_of); },
                        [&] { return float_list_of(m.base_buses, p_spec_of); },
                        [&] { return float_list_of(m.base_buses, q_spec_of); });
    });
}

PyObject* initial_guess(PyObject* self, PyObject*) {
    return with_model(self, Borrow::Shared, [](ModelRecord& m) {
        // initial_guess_buses returns a vector that is kept here, so both builders read the same
        // computed state.
        const std::vector<types::Bus> guess = model::initial_guess_buses(m);
        return tuple_of([&] { return float_list_of(guess, magnitude_of); },
                        [&] { return float_list_of(guess, angle_of); });
    });
}

// One int per bus, in the same order as bus_spec, taken from m.base_buses.
PyObject* zip_term_counts(PyObject* self, PyObject*) {
    return with_model(self, Borrow::Shared,
                      [](ModelRecord& m) { return int_list_of(m.base_buses, zip_term_count_of); });
}

// Reads m.buses as they stand, whether loaded, solved, or left by an interrupted solve.
PyObject* voltage_mag(PyObject* self, PyObject*) {
    return with_model(self, Borrow::Shared,
                      [](ModelRecord& m) { return float_list_of(m.buses, magnitude_of); });
}

PyObject* voltage_ang(PyObject* self, PyObject*) {
    return with_model(self, Borrow::Shared,
                      [](ModelRecord& m) { return float_list_of(m.buses, angle_of); });
}

PyObject* voltage_kv(PyObject* self, PyObject*) {
    return with_model(self, Borrow::Shared,
                      [](ModelRecord& m) { return float_list_of(m.buses, kv_of); });
}

// ---- the class ----------------------------------------------------------------------------

template <class F> PyCFunction as_cfunction(F f) {
    // Casting through a plain function pointer type lets functions of other signatures be stored
    // in PyMethodDef's PyCFunction field; each entry's flags tell Python the real signature.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Each entry's flags must match its function's parameters: METH_NOARGS for (self, unused),
// METH_FASTCALL | METH_KEYWORDS for the vector form, and METH_STATIC for those that ignore self.
// The all-null entry ends the table.
PyMethodDef model_methods[] = {
    {"from_pgm_json", as_cfunction(from_pgm_json), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_pgm_json(path, backend=\"scalar\", tol=1e-6, max_iter=20, s_base_va=1e6, "
     "freq_hz=50.0)\n--\n\n"
     "Load a network from a PGM-format JSON file, as written by the project's example and\n"
     "converter programs, and return a new model owned by the calling thread.\n\n"
     "backend selects the linear solver of the Newton steps: \"scalar\" (the default),\n"
     "\"block\", \"klu\", \"klu_native\" or \"pardiso\". \"klu\" and \"pardiso\" exist only in\n"
     "builds made with their optional components (\"pardiso\" also needs its library when the\n"
     "module is built); this build has neither.\n\n"
     "s_base_va and freq_hz default to the conversion's usual 1e6 VA and 50 Hz."},
    {"bus_index_for_mrid", as_cfunction(bus_index_for_mrid), METH_FASTCALL | METH_KEYWORDS,
     "bus_index_for_mrid($self, mrid)\n--\n\n"
     "Bus index of the CGMES TopologicalNode with this mrid, or None when the model was not\n"
     "built from CGMES input or the mrid names no bus of it.\n\n"
     "Use it to compare voltage_mag()[index] with the published SvVoltage of that node. Pass\n"
     "the mrid with its leading underscore, exactly as the rdf:ID / rdf:about attribute (and\n"
     "an SvVoltage.TopologicalNode reference) spells it: the map is keyed by that raw text."},
    {"solve", as_cfunction(solve), METH_NOARGS,
     "solve($self)\n--\n\n"
     "Run one power flow from the loaded buses and the linear initial guess, reusing the\n"
     "factorisation structure cached by earlier solve() calls.\n\n"
     "Every island of the network is solved in the same call, not only the largest. An island\n"
     "without a source is held at zero voltage rather than reported, as de-energised PGM nodes\n"
     "always were. RuntimeError is raised only when an island's own Newton-Raphson really\n"
     "failed: it did not converge within max_iter iterations, or its Jacobian was singular.\n\n"
     "The interpreter lock is held while the engine runs, so other Python threads run only\n"
     "while it runs Python code (signal handlers, finalizers). Called on the main thread, a\n"
     "signal whose handler raises (Ctrl-C) ends it between Newton iterations with that\n"
     "exception; the voltages then show the last iteration, which is no solution, until the\n"
     "next solve(), which gives what a fresh model gives. Called on another thread it runs to\n"
     "its end."},
    {"reset", as_cfunction(reset), METH_NOARGS,
     "reset($self)\n--\n\n"
     "Empty the solver caches: the initial guess's analysis, the Jacobian pattern and the\n"
     "linear solver's analysis and factorisation (for \"klu_native\" its pivot order). The\n"
     "next solve() builds them again, as a first solve() does. Results do not depend on it:\n"
     "a model's topology never changes after loading, so it only makes the solver start\n"
     "afresh and hands the caches' memory back to the allocator until then. The process's\n"
     "resident size may fall only in part: the C allocator keeps much of what is freed for the\n"
     "process's later allocations. The voltages, the loaded network and the batch pool are\n"
     "left as they are."},
    {"solve_batch", as_cfunction(solve_batch), METH_FASTCALL | METH_KEYWORDS,
     "solve_batch($self, scenarios, threads=None)\n--\n\n"
     "Solve many injection scenarios over this model's topology in parallel and return one\n"
     "BatchResult per scenario, in scenario order.\n\n"
     "scenarios is a list of per-scenario override lists, each entry a (bus_index, p_spec,\n"
     "q_spec) tuple in per unit; buses a scenario does not mention keep the loaded values.\n"
     "threads defaults to the thread pool's default count. The model keeps one pool of\n"
     "workers, for the last count used, so repeated calls at one count start no new workers.\n\n"
     "A scenario that does not converge is reported in BatchResult.converged, not raised as\n"
     "solve() would: divergent scenarios are expected in contingency and Monte Carlo sweeps.\n"
     "The interpreter lock is held while the engine runs (the workers never touch Python), so\n"
     "other Python threads run only while the call runs Python code: converting its arguments,\n"
     "signal handlers, finalizers. Called on the main thread, Ctrl-C stops it between Newton\n"
     "iterations, leaving the model as it was. A signal handler that forks while the workers\n"
     "run ends the child's call with RuntimeError: the workers stay in the parent."},
    {"solve_batch_scaled", as_cfunction(solve_batch_scaled), METH_FASTCALL | METH_KEYWORDS,
     "solve_batch_scaled($self, scales, threads=None)\n--\n\n"
     "solve_batch for time series (quasi-static studies): each entry of scales becomes one\n"
     "scenario in which every bus's p_spec and q_spec are multiplied by that factor.\n"
     "benchmarks/bench_batch.py uses it to time load-scaling scenarios."},
    {"default_threads", as_cfunction(default_threads), METH_NOARGS | METH_STATIC,
     "default_threads()\n--\n\n"
     "Workers the next `solve_batch` call would use with `threads=None`."},
    {"ybus_triplets", as_cfunction(ybus_triplets), METH_NOARGS,
     "ybus_triplets($self)\n--\n\n"
     "The admittance matrix as (rows, cols, g, b): one entry per position that some element\n"
     "stamps, row by row with columns ascending. An entry whose stamps cancel to exactly zero is\n"
     "listed; nothing lies between the buses of a transformer not closed on both sides.\n\n"
     "It lets an external reference solver use exactly this model's Y-bus; rebuilding one from\n"
     "the same file would mix conversion differences (tap ratios, shunt stamping, switch\n"
     "merging) into any disagreement about the solution."},
    {"bus_spec", as_cfunction(bus_spec), METH_NOARGS,
     "bus_spec($self)\n--\n\n"
     "Per-bus (bus_type, p_spec, q_spec) in bus order (as voltage_mag()), bus_type being\n"
     "0 = Slack, 1 = PV, 2 = PQ. Injections are net (generation minus load) in per unit, as in\n"
     "types::Bus.\n\n"
     "The bus types are a list of int, not bytes: a bytes object would turn into a single\n"
     "value under a numerical array conversion and silently spoil every mask built from it."},
    {"initial_guess", as_cfunction(initial_guess), METH_NOARGS,
     "initial_guess($self)\n--\n\n"
     "(voltage_mag, voltage_ang) after network::linear_initial_guess: the state from which\n"
     "solve() starts its first Newton iteration, so that a reference solver can start from\n"
     "the same point instead of a flat start."},
    {"zip_term_counts", as_cfunction(zip_term_counts), METH_NOARGS,
     "zip_term_counts($self)\n--\n\n"
     "Number of voltage-dependent (ZIP) load terms on each bus. A reference solver that only\n"
     "models constant power can check that every count is zero rather than silently disagree\n"
     "wherever effective_injection adds voltage-dependent terms."},
    {"voltage_mag", as_cfunction(voltage_mag), METH_NOARGS,
     "voltage_mag($self)\n--\n\n"
     "Per-bus voltage magnitude in per unit, in bus order: the nodes by ascending id, then one\n"
     "star bus per three-winding transformer and one slack bus per in-service source, each in\n"
     "file order. Before the first solve() it gives the loaded values: 1.0 at PQ buses and the\n"
     "set-points at PV and Slack buses."},
    {"voltage_ang", as_cfunction(voltage_ang), METH_NOARGS,
     "voltage_ang($self)\n--\n\n"
     "Per-bus voltage angle in radians, in bus order (as voltage_mag())."},
    {"voltage_kv", as_cfunction(voltage_kv), METH_NOARGS,
     "voltage_kv($self)\n--\n\n"
     "Per-bus line-to-line voltage magnitude in kV, in bus order (as voltage_mag()):\n"
     "voltage_mag() * u_rated.\n"
     "This is the unit of CGMES SvVoltage.v, so published values compare directly without\n"
     "u_rated, which the model does not expose."},
    {nullptr, nullptr, 0, nullptr},
};

// n_nodes is read-only, because its setter is null; the all-null entry ends the table.
PyGetSetDef model_getset[] = {
    {"n_nodes", get_n_nodes, nullptr,
     "Number of buses, the length of every per-bus list: the nodes, one internal star bus per\n"
     "three-winding transformer (whatever its statuses) and one virtual slack bus per in-service\n"
     "source. examples/solve_network.py prints it as its bus count.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The class docstring handed to create_class through model_class.
const char model_doc[] =
    "A power flow model loaded from a PGM-format JSON file and solved by a persistent\n"
    "solver::PersistentSolver: repeated solve() calls on one model reuse its cached symbolic\n"
    "factorisation, as that solver documents.\n\n"
    "A model belongs to the thread that created it: a call from another thread raises\n"
    "RuntimeError, also after the creating thread has ended. In a child process made by\n"
    "fork() (multiprocessing's workers under its \"fork\" start method included) it belongs to\n"
    "the thread that forked, the child's only thread when it starts. A model that another\n"
    "thread was in the middle of a call on at the moment of the fork cannot be used in the\n"
    "child: load it again there. A model may be dropped on any thread.\n\n"
    "A model cannot be pickled or copied, so it cannot be sent to another process: load it in\n"
    "each process that uses it (\"spawn\" and \"forkserver\" workers included).\n\n"
    "solve() and the batch methods hold the interpreter lock while the engine runs: other\n"
    "Python threads run only while such a call runs Python code (converting a batch's\n"
    "arguments, signal handlers, finalizers).\n\n"
    "Optional external sparse-solver backends (a KLU library, the PARDISO solver; neither is\n"
    "part of this build) would hold native solver handles that are not safe to use from other\n"
    "threads; binding the class to its creating thread covers them without promising more.";

// n_nodes comes second in the class's table, after from_pgm_json.
const ClassSpec model_class{"fluxweave._fluxweave.PowerFlowModel",
                            static_cast<int>(sizeof(NativeObject<ModelState>)),
                            model_dealloc,
                            model_methods,
                            model_getset,
                            model_doc,
                            1};

} // namespace

// Made on the first call and kept in a function-local static. If create_class returns null, type
// stays null and the next call tries again.
PyObject* power_flow_model_type() {
    static PyObject* type = nullptr; // strong; lives until the process ends
    if (type == nullptr) {
        type = create_class(model_class);
    }
    return type;
}

} // namespace fluxweave::python
