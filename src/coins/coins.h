// The coin drivers: registers "LTC", "BTC" and "BCC" with the driver registry.
#pragma once

namespace txg::coins {

// Registers the three drivers, in the order "LTC", "BTC", "BCC". Called first
// thing at start-up, before the configuration is processed.
void RegisterDrivers();

}  // namespace txg::coins
