// The route picker: the route list, GPX upload and deletion of local GPX routes.
import type { RouteList } from '../api/types';

export interface RouteDialogProps {
  routes: RouteList | null;
  activeRouteId: string | null;
  /** A workout is busy or its release unconfirmed: the route cannot change now. */
  routeLocked: boolean;
  onSelect: (routeId: string) => Promise<boolean>;
  onClose: () => void;
}

export function RouteDialog(_props: RouteDialogProps) {
  return null;
}
