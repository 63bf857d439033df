// The toast: one short message at the window's corner. Any component shows
// one with the function `useToast()` gives; the application root holds the
// one on screen and hands that function down through `ToastContext`.
import { createContext, useCallback, useContext, useEffect, useState } from "react";

export type ShowToast = (title: string, message: string, error?: boolean) => void;
export type ToastRecord = { title: string; message: string; error: boolean };

export const TOAST_MS = 4000;

export const ToastContext = createContext<ShowToast>(() => {});

export function useToast(): ShowToast {
  return useContext(ToastContext);
}

// The toast on screen and the function that puts up the next one; each toast
// stays its own full TOAST_MS, however soon after another it comes.
export function useToastSlot(): [ToastRecord | null, ShowToast] {
  const [toast, setToast] = useState<(ToastRecord & { at: number }) | null>(null);
  const show = useCallback<ShowToast>((title, message, error = false) => setToast({ title, message, error, at: Date.now() }), []);
  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);
  return [toast, show];
}
