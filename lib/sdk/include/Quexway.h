// Everything an application of the tunnel SDK includes.
#pragma once

#include "IQuexwaySdk.h"
#include "IQuexwaySelector.h"
#include "IQuexwaySocket.h"
#include "QuexwayConstants.h"
#include "QuexwayCreator.h"
#include "QuexwayErrorBase.h"
