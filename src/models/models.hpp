#pragma once

#include "models/booking.hpp"
#include "models/booking_hold.hpp"
#include "models/booking_with_hold.hpp"
#include "models/flight.hpp"
#include "models/idempotency_key.hpp"
#include "models/json.hpp"
#include "models/login_failure.hpp"
#include "models/passenger.hpp"
#include "models/transaction.hpp"
#include "models/user.hpp"
