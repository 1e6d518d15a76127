#pragma once

#include <scribalt/durable_sink.hpp>
#include <scribalt/level.hpp>
#include <scribalt/logger_factory.hpp>
#include <scribalt/logger_registry.hpp>
#include <scribalt/max_sink_level.hpp>
#include <scribalt/shown_details.hpp>
#include <zelto/spd_logger.hpp>
