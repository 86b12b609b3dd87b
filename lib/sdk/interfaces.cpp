// Out-of-line members of the exported interfaces, so that their virtual
// tables and type information live in the library.
#include "lib/sdk/include/QuexwayCreator.h"

namespace Kstn::QX {

// Each defaulted member keeps the compiler-generated behaviour: copying copies the base's own
// members, and destruction does no extra work.
IQuexwayErrorBase::IQuexwayErrorBase() = default;
IQuexwayErrorBase::IQuexwayErrorBase(const IQuexwayErrorBase&) = default;
IQuexwayErrorBase::~IQuexwayErrorBase() = default;
IQuexwayErrorBase& IQuexwayErrorBase::operator=(const IQuexwayErrorBase&) = default;

}  // namespace Kstn::QX

namespace Kstn::QX::Sdk {

// A copy made through this interface type copies only the interface part, never a derived object's
// state.
IQuexwaySdk::IQuexwaySdk() = default;
IQuexwaySdk::IQuexwaySdk(const IQuexwaySdk&) = default;
IQuexwaySdk::~IQuexwaySdk() = default;
IQuexwaySdk& IQuexwaySdk::operator=(const IQuexwaySdk&) = default;

IQuexwaySocket::IQuexwaySocket() = default;
IQuexwaySocket::IQuexwaySocket(const IQuexwaySocket&) = default;
IQuexwaySocket::~IQuexwaySocket() = default;
IQuexwaySocket& IQuexwaySocket::operator=(const IQuexwaySocket&) = default;

IQuexwaySelector::IQuexwaySelector() = default;
IQuexwaySelector::IQuexwaySelector(const IQuexwaySelector&) = default;
IQuexwaySelector::~IQuexwaySelector() = default;
IQuexwaySelector& IQuexwaySelector::operator=(const IQuexwaySelector&) = default;

// The creator gets only its copy assignment defaulted in this file, with the same member-wise
// behaviour as above.
QuexwayCreator& QuexwayCreator::operator=(const QuexwayCreator&) = default;

}  // namespace Kstn::QX::Sdk
