/*
 * Gives the record keys declared extern in reach.hpp their single definition, so that the inflow,
 * routing and balance templates share the same Key objects wherever they are instantiated.
 */
#include "driver/reach.hpp"

QM_BEGIN_NAMESPACE
namespace reach_keys {
Key chan_type{"chan_type"}, chan_thresh{"chan_thresh"}, chan_length{"chan_length"}, chan_slope{"chan_slope"},
    chan_rough{"chan_rough"}, chan_width{"chan_width"}, chan_lag{"chan_lag"}, chan_q_init{"chan_q_init"},
    res_k{"res_k"}, chan_fenhong{"chan_fenhong"}, chan_res_obs{"chan_res_obs"}, hru_area{"hru_area"},
    soil_moist_max{"soil_moist_max"}, initial_water_content{"initial_water_content"},
    pet_factor{"pet_factor"};
}  // namespace reach_keys
QM_END_NAMESPACE
