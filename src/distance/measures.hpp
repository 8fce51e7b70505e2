// All six distance measures, for code that chooses among them.
#pragma once

#include "distance/euclidean.hpp"
#include "distance/intercluster.hpp"
#include "distance/manhattan.hpp"
#include "distance/radius.hpp"
#include "distance/variance_increase.hpp"
