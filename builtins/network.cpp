// Net Client and Listen on Port: the company and its rows. The functions are not in this version yet; each row
// reports that.
#include <iterator>

#include "builtins/company_ids.h"
#include "builtins/family.h"

namespace {

constexpr uint16_t N = NET_CLIENT_ID;

constexpr builtin_row NETWORK_ROWS[] = {
    UNAVAILABLE_ROW("New@Net Client", 2, 1, {STRING_ID, WHOLE_NUMBER_ID}),
    UNAVAILABLE_ROW("Put String@Net Client", 2, 2, {N, STRING_ID}),
    UNAVAILABLE_ROW("Get FString@Net Client", 2, 3, {N, WHOLE_NUMBER_ID}),
    UNAVAILABLE_ROW("Get DString@Net Client", 2, 4, {N, ANY_TYPE_ID}),
    UNAVAILABLE_ROW("Put Raw@Net Client", 2, 2, {N, ANY_TYPE_ID}),
    UNAVAILABLE_ROW("Get Raw@Net Client", 2, 3, {N, ANY_TYPE_ID}),
    UNAVAILABLE_ROW("Listen on Port", 2, 0, {WHOLE_NUMBER_ID, WORKER_ID}),
};

}  // namespace

void register_network(program* prog) {
    create_builtin_company(prog, "Net Client", 3, 0);
    register_rows(prog, NETWORK_ROWS, static_cast<int32_t>(std::size(NETWORK_ROWS)));
}
