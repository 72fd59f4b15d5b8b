#pragma once
// The pending delayed sync of the application.
class SyncTimer {};
