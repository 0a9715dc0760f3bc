/*
 * Turns a BatchError into the message a caller shows. BatchError::text hands its kind to
 * std::visit with Text, whose one overload per alternative builds the sentence, writing numbers in
 * decimal through std::to_string.
 */
#include "fluxweave/batch/batch_error.hpp"

namespace fluxweave::batch {

namespace {

// Every alternative of BatchError::kind needs an overload here or std::visit does not compile, so
// a new kind must add its text.
struct Text {
    std::string operator()(const BatchError::BranchOutages& e) const {
        return "scenario " + std::to_string(e.scenario) +
               " requests branch outages, which are not implemented yet (see "
               "batch::Scenario::branch_outages)";
    }
    std::string operator()(const BatchError::BusOutOfRange& e) const {
        return "scenario " + std::to_string(e.scenario) + " overrides bus " +
               std::to_string(e.bus) + ", but the template has only " +
               std::to_string(e.bus_count) + " bus(es)";
    }
    // The pool's reason follows the colon unchanged, so an empty reason leaves the message ending
    // at the colon.
    std::string operator()(const BatchError::ThreadPool& e) const {
        return "failed to build the batch thread pool: " + e.reason;
    }
    std::string operator()(const BatchError::Stopped&) const {
        return "the batch was stopped before every scenario was solved";
    }
    std::string operator()(const BatchError::WorkersLeftInParent&) const {
        return "this process was forked during the batch, and the batch's workers did not survive "
               "the fork (they run on in the parent): the model is unchanged, and the next batch "
               "here starts new workers";
    }
};

} // namespace

std::string BatchError::text() const {
    return std::visit(Text{}, kind);
}

} // namespace fluxweave::batch
