// All six distance measures, for code that chooses among them.
#pragma once

#include "distance/avg_intercluster.hpp"
#include "distance/avg_intracluster.hpp"
#include "distance/euclidean.hpp"
#include "distance/manhattan.hpp"
#include "distance/radius.hpp"
#include "distance/variance_increase.hpp"
