// A page that takes the bridge.
class CoreBridge;
void show(CoreBridge& core);
int hardcore();  // not a call
