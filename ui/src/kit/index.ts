// The component kit: every screen is assembled from these.
export { Alert, AlertDescription, AlertTitle } from "./Alert";
export { Badge, type BadgeVariant } from "./Badge";
export { Button } from "./Button";
export { Card, CardContent, CardDescription, CardHeader, CardTitle } from "./Card";
export { cn } from "./cn";
export { ConnectOrb, orb_state, type OrbState } from "./ConnectOrb";
export { AreaField, ChoiceTabs, NumberField, SettingRow, TextField, read_number_input } from "./fields";
export * from "./icons";
export { Input, Textarea } from "./Input";
export { Label } from "./Label";
export * from "./latency";
export { Progress } from "./Progress";
export { RoundTripChart } from "./RoundTripChart";
export { Separator } from "./Separator";
export { Switch } from "./Switch";
export { Tabs, TabsContent, TabsList, TabsTrigger } from "./Tabs";
export { LOGO_URL } from "./logo";
