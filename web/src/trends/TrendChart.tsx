// One uPlot chart of the fitness trends. uPlot owns its canvas: the chart is
// built again whenever its data changes and follows its box's width.
import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';

export function cssColour(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '#ccc';
}

export const GRID = { stroke: 'rgba(255,255,255,0.07)', width: 1 };

export function TrendChart(props: {
  label: string;
  height: number;
  options: () => Omit<uPlot.Options, 'width' | 'height'>;
  data: uPlot.AlignedData;
}) {
  const node = useRef<HTMLDivElement>(null);
  const { options, data, height } = props;
  useEffect(() => {
    const element = node.current!;
    const width = () => Math.max(240, element.clientWidth);
    const plot = new uPlot({ ...options(), width: width(), height }, data, element);
    const resize = new ResizeObserver(() => plot.setSize({ width: width(), height }));
    resize.observe(element);
    return () => {
      resize.disconnect();
      plot.destroy();
    };
  }, [options, data, height]);
  return <div ref={node} class="trend-chart" role="img" aria-label={props.label} />;
}
