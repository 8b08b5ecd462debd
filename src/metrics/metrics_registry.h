// The registry behind metrics.h, for a program that adds families of its
// own (counters and histograms of prometheus-cpp core). Its families are
// served by metricsText() beside the server's. Threads: as metrics.h.
#pragma once

#include <prometheus/registry.h>

prometheus::Registry& metricsRegistry();
