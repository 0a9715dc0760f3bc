#include "fluxweave/batch/batch_error.hpp"

namespace fluxweave::batch {

namespace {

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
    std::string operator()(const BatchError::ThreadPool& e) const {
        return "failed to build the batch thread pool: " + e.reason;
    }
    std::string operator()(const BatchError::Stopped&) const {
        return "the batch was stopped before every scenario was solved";
    }
};

} // namespace

std::string BatchError::text() const {
    return std::visit(Text{}, kind);
}

} // namespace fluxweave::batch
