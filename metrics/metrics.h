#pragma once
// Previous counters per server, from which each sample's rates are computed.
class Metrics {};
